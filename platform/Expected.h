#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vm {

// The failure side of an Expected; built with vm::unexpected(error).
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E &&error)
{
    return {std::forward<E>(error)};
}

// A value or the error that prevented it. Every operation that can fail in a way the
// user hears about returns one of these; the error type maps itself to its sentence.
template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> failure) : m_state(std::in_place_index<1>, E(std::move(failure.error)))
    {
    }

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T &value() &
    {
        assert(hasValue());
        return std::get<0>(m_state);
    }
    const T &value() const &
    {
        assert(hasValue());
        return std::get<0>(m_state);
    }
    T &&value() &&
    {
        assert(hasValue());
        return std::get<0>(std::move(m_state));
    }
    const E &error() const
    {
        assert(!hasValue());
        return std::get<1>(m_state);
    }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

private:
    std::variant<T, E> m_state;
};

// Success without a value.
struct Ok {
    bool operator==(const Ok &) const = default;
};

template <typename E>
using Status = Expected<Ok, E>;

} // namespace vm
