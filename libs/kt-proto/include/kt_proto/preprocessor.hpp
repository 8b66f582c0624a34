#pragma once
// KT_PP_FOR_EACH(m, a, b, c) expands to m(a) m(b) m(c); used by the record declarations.

#define KT_PP_PARENS ()
#define KT_PP_EXPAND(...) KT_PP_EXPAND3(KT_PP_EXPAND3(KT_PP_EXPAND3(KT_PP_EXPAND3(__VA_ARGS__))))
#define KT_PP_EXPAND3(...) KT_PP_EXPAND2(KT_PP_EXPAND2(KT_PP_EXPAND2(KT_PP_EXPAND2(__VA_ARGS__))))
#define KT_PP_EXPAND2(...) KT_PP_EXPAND1(KT_PP_EXPAND1(KT_PP_EXPAND1(KT_PP_EXPAND1(__VA_ARGS__))))
#define KT_PP_EXPAND1(...) __VA_ARGS__

#define KT_PP_FOR_EACH(macro, ...) __VA_OPT__(KT_PP_EXPAND(KT_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define KT_PP_FOR_EACH_STEP(macro, first, ...)                                                     \
    macro(first) __VA_OPT__(KT_PP_FOR_EACH_AGAIN KT_PP_PARENS(macro, __VA_ARGS__))
#define KT_PP_FOR_EACH_AGAIN() KT_PP_FOR_EACH_STEP
