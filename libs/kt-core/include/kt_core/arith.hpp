/*
 * Offers three answers to integer overflow. The saturating and checked forms ask the compiler's
 * builtins whether the exact result fits T, then clamp or report; the wrapping forms compute in
 * T's unsigned counterpart and convert back. The functions share no state.
 */
#pragma once
// Saturating and wrapping arithmetic. Wrapping is done in unsigned types, where it is defined;
// signed overflow is never relied on.

#include <concepts>
#include <limits>
#include <type_traits>

namespace kt_core {

template <std::integral T>
constexpr T sat_add(T a, T b) {
    T out{};
    if (__builtin_add_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // Signed addition overflows only when both operands have the same sign, so b alone
            // gives the direction: int8_t 100 + 100 clamps to 127.
            return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        } else {
            return std::numeric_limits<T>::max();
        }
    }
    return out;
}

template <std::integral T>
constexpr T sat_sub(T a, T b) {
    T out{};
    if (__builtin_sub_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // Overflow here needs opposite signs, so a negative b means the result was too large.
            return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        } else {
            return T{0};
        }
    }
    return out;
}

template <std::integral T>
constexpr T sat_mul(T a, T b) {
    T out{};
    if (__builtin_mul_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // Neither factor can be zero after an overflow, so the signs decide: int8_t -128 * -1
            // clamps to 127.
            return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min()
                                        : std::numeric_limits<T>::max();
        } else {
            return std::numeric_limits<T>::max();
        }
    }
    return out;
}

template <std::integral T>
constexpr T wrap_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

template <std::integral T>
constexpr T wrap_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <std::integral T>
constexpr T wrap_mul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}

// Checked forms for code that must report overflow rather than clamp it.
template <std::integral T>
constexpr bool checked_add(T a, T b, T& out) {
    // On overflow this returns false, yet out still receives the wrapped value: int8_t 100 + 100
    // leaves -56.
    return !__builtin_add_overflow(a, b, &out);
}

template <std::integral T>
constexpr bool checked_mul(T a, T b, T& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

} // namespace kt_core
