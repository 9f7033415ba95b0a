#pragma once
// Outcome of a unit operation as its poster sees it.
//
// A plain value type (no lock, no thread contract of its own): 0 succeeded, 1 failed, 2 refused or
// not carried out, 3 unanswered (only a call's start gives it: the request went out and no answer
// came, the controller silent beyond the I/O time-out or its connection lost, so whether the call
// plays there is unknown). The default is 2 because that is also what a Future that is not done
// yields, so a result that was never set reads as "not carried out" rather than as success.
#include <cstdint>

class ComUnitResult {
public:
    static constexpr std::int32_t kSucceeded = 0;
    static constexpr std::int32_t kFailed = 1;
    static constexpr std::int32_t kNotCarriedOut = 2;
    static constexpr std::int32_t kUnanswered = 3;

    constexpr ComUnitResult() = default;
    // Implicit on purpose: unit operations return their code as a plain number.
    constexpr ComUnitResult(std::int32_t code) : m_code(code) {}

    constexpr std::int32_t getCode() const { return m_code; }
    constexpr operator std::int32_t() const { return m_code; }

    // Text of a detail code of an Open Interface call's outcome, for traces.
    static const char* getText(std::int32_t detail);

private:
    std::int32_t m_code = kNotCarriedOut;
};

// A unit-operation result that carries a value as well (the call id of a started call).
template <typename T>
class ComUnitRes : public ComUnitResult {
public:
    constexpr ComUnitRes() = default;
    constexpr ComUnitRes(std::int32_t code, T value) : ComUnitResult(code), m_value(value) {}
    constexpr explicit ComUnitRes(ComUnitResult code, T value = T{}) : ComUnitResult(code), m_value(value) {}

    constexpr T getValue() const { return m_value; }
    constexpr void setValue(T value) { m_value = value; }

    friend constexpr bool operator==(const ComUnitRes& a, const ComUnitRes& b) {
        return a.getCode() == b.getCode() && a.m_value == b.m_value;
    }

private:
    T m_value{};
};
