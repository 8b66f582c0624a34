// The special members of the 60-way message variant, compiled once here. They dispatch through
// one table of 60 small functions each instead of the standard variant's own, which with g++ 12
// took about twice as long to compile and would be paid again by every file that copies a
// message.
#include "kt_proto/control.hpp"

namespace kt_proto {

namespace {

using Variant = ControlMessage::Variant;
constexpr auto kEvery = std::make_index_sequence<std::variant_size_v<Variant>>{};

template <std::size_t... I>
void copy_into(Variant& to, const Variant& from, std::index_sequence<I...>) {
    using Fn = void (*)(Variant&, const Variant&);
    static constexpr Fn kTable[] = {+[](Variant& t, const Variant& f) {
        if (t.index() == I) {
            *std::get_if<I>(&t) = *std::get_if<I>(&f);
        } else {
            t.template emplace<I>(*std::get_if<I>(&f));
        }
    }...};
    if (!from.valueless_by_exception()) {
        kTable[from.index()](to, from);
    }
}

template <std::size_t... I>
void move_into(Variant& to, Variant& from, std::index_sequence<I...>) {
    using Fn = void (*)(Variant&, Variant&);
    static constexpr Fn kTable[] = {+[](Variant& t, Variant& f) {
        if (t.index() == I) {
            *std::get_if<I>(&t) = std::move(*std::get_if<I>(&f));
        } else {
            t.template emplace<I>(std::move(*std::get_if<I>(&f)));
        }
    }...};
    if (!from.valueless_by_exception()) {
        kTable[from.index()](to, from);
    }
}

template <std::size_t... I>
bool same_message(const Variant& a, const Variant& b, std::index_sequence<I...>) {
    using Fn = bool (*)(const Variant&, const Variant&);
    static constexpr Fn kTable[] = {+[](const Variant& x, const Variant& y) {
        return *std::get_if<I>(&x) == *std::get_if<I>(&y);
    }...};
    if (a.valueless_by_exception() || b.valueless_by_exception()) {
        return a.valueless_by_exception() && b.valueless_by_exception();
    }
    return a.index() == b.index() && kTable[a.index()](a, b);
}

} // namespace

ControlMessage::ControlMessage() noexcept = default;
ControlMessage::~ControlMessage() = default;

ControlMessage::ControlMessage(const ControlMessage& other) : Variant() {
    copy_into(*this, other, kEvery);
}

ControlMessage::ControlMessage(ControlMessage&& other) noexcept : Variant() {
    move_into(*this, other, kEvery);
}

ControlMessage& ControlMessage::operator=(const ControlMessage& other) {
    if (this != &other) {
        copy_into(*this, other, kEvery);
    }
    return *this;
}

ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept {
    if (this != &other) {
        move_into(*this, other, kEvery);
    }
    return *this;
}

bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return same_message(a, b, kEvery);
}

} // namespace kt_proto
