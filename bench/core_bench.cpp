// Speed of the pure core: conversion, product and rendering for 0 to 33.
#include <benchmark/benchmark.h>

#include <string>

#include "factorial/entry.hpp"
#include "factorial/product.hpp"

namespace {

void convert(benchmark::State& state) {
    // Built before the timed loop, so the figure covers convert_entry() and classify() together
    // but not the making of the text.
    const std::string entry = std::to_string(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(silnia::classify(silnia::convert_entry(entry)));
}

void product(benchmark::State& state) {
    const auto value = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(silnia::factorial(value));
}

void render(benchmark::State& state) {
    // Multiplied once, outside the loop, so that only the rendering is timed.
    const silnia::Product value = silnia::factorial(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(silnia::render(value));
}

}  // namespace

// DenseRange includes both ends and steps by one, so each value gets its own result; MinTime is in
// seconds, for each value.
BENCHMARK(convert)->DenseRange(0, silnia::upper_bound)->MinTime(0.02);
BENCHMARK(product)->DenseRange(0, silnia::upper_bound)->MinTime(0.02);
BENCHMARK(render)->DenseRange(0, silnia::upper_bound)->MinTime(0.02);

BENCHMARK_MAIN();
