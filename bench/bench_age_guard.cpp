// Time the age guard takes on long hostile and ordinary prompts. Every generating road asks
// it before anything else, so a prompt of 100,000 characters must be checked in under 50 ms:
//   build-bench/bench/bench_age_guard

#include "core/PromptAgeGuard.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <random>

using namespace vm;

namespace {

constexpr int kLength = 100000;

// Words and separators near the patterns' own (ages, "year", "under", "school"), chosen so
// that no order of them completes a pattern, so every pattern searches the whole text.
QString mixedText()
{
    const char *words[] = {"a",      "quiet", "harbour", "25",   "year",  "older", "yoyo",  "under",
                           "the",    "page",  "school",  "bus",  "high",  "1",     "300",   "kidney",
                           "oldies", "9",     "yrs",     "tiny", "18",    "-",     "years", "seven5",
                           "little", "stone", "young",   "oak",  "baby9", "dawn"};
    const char *gaps[] = {" ", "  ", "\t", ", ", "   ", "\n"};
    std::mt19937 random(29);
    QString text;
    text.reserve(kLength + 16);
    while (text.size() < kLength) {
        text += QLatin1String(words[random() % std::size(words)]);
        text += QLatin1String(gaps[random() % std::size(gaps)]);
    }
    text.truncate(kLength);
    return text;
}

void check(benchmark::State &state, const QString &text)
{
    const PromptAgeGuard &guard = PromptAgeGuard::shared();
    (void)guard.firstMatch(u"warm up the compiled list");
    if (const auto match = guard.firstMatch(text)) {
        state.SkipWithError(("the text matched pattern " + std::to_string(match->number)).c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(guard.firstMatch(text));
    state.SetLabel("target: under 50 ms a check");
}

void digitThenSpaces(benchmark::State &state)
{
    check(state, QStringLiteral("7") + QString(kLength - 1, QLatin1Char(' ')));
}

void mixed(benchmark::State &state)
{
    check(state, mixedText());
}

} // namespace

BENCHMARK(digitThenSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(mixed)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
