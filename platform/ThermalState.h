#pragma once

#include <atomic>

namespace vm {

// How hot the machine runs, in the four steps the screens and the engines' thermal check use.
enum class ThermalState { nominal, fair, serious, critical };

// Answers the machine's current thermal state. Called from the GUI thread (telemetry) and
// from engine threads (the check before a generation), so implementations are thread-safe.
class ThermalStateProvider {
public:
    virtual ~ThermalStateProvider() = default;
    virtual ThermalState thermalState() const = 0;
};

// A provider that answers a state it is given; lets callers (and tests) pin the state.
class FixedThermalStateProvider final : public ThermalStateProvider {
public:
    explicit FixedThermalStateProvider(ThermalState state = ThermalState::nominal) : m_state(state) {}

    ThermalState thermalState() const override { return m_state.load(); }
    void setThermalState(ThermalState state) { m_state.store(state); }

private:
    std::atomic<ThermalState> m_state;
};

} // namespace vm
