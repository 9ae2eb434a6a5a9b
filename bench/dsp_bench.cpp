// Speed of the FFT (its kernels as ComputeFft picks them and in their baseline
// build, beside FFTW on the same split arrays when built with it) and of the
// two power spectra.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "api/dsp/fft.h"
#include "api/dsp/spectrum.h"
#include "api/dsp/window.h"

#if defined(KV_BENCH_WITH_FFTW)
#include <fftw3.h>
#endif

namespace {

struct SplitArrays {
  explicit SplitArrays(int n) : inRe(n), inIm(n), outRe(n), outIm(n) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int j = 0; j < n; ++j) {
      inRe[j] = d(rng);
      inIm[j] = d(rng);
    }
  }
  std::vector<double> inRe, inIm, outRe, outIm;
};

void ComputeFftForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SplitArrays a(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kv::ComputeFft(n, false, a.inRe.data(), a.inIm.data(), a.outRe.data(), a.outIm.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The same transform with the baseline build of the butterfly kernels.
void ComputeFftBaselineKernels(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SplitArrays a(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kv::detail::ComputeFftKernels(
        false, n, false, a.inRe.data(), a.inIm.data(), a.outRe.data(), a.outIm.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

#if defined(KV_BENCH_WITH_FFTW)
// The forward transform of the split arrays, unscaled (ComputeFft also scales).
void FftwForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SplitArrays a(n);
  fftw_iodim dim{n, 1, 1};
  // Planning with MEASURE overwrites the arrays; keep a copy of the input.
  const std::vector<double> re = a.inRe, im = a.inIm;
  fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, a.inRe.data(), a.inIm.data(),
                                            a.outRe.data(), a.outIm.data(), FFTW_MEASURE);
  a.inRe = re;
  a.inIm = im;
  for (auto _ : state) {
    fftw_execute_split_dft(plan, a.inRe.data(), a.inIm.data(), a.outRe.data(), a.outIm.data());
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

// Raw samples of a spectrum benchmark: 256 * blocks + 2m of each.
struct RawSamples {
  RawSamples(int m, int blocks) {
    const int samples = 256 * blocks + 2 * m;
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<std::int32_t> d(-32768, 32767);
    i.resize(samples);
    q.resize(samples);
    for (int k = 0; k < samples; ++k) {
      i[k] = d(rng);
      q[k] = d(rng);
    }
  }
  std::vector<std::int32_t> i, q;
};

// Segment count of AveragedPowerSpectrum (see spectrum.h).
long long WelchSegments(int m, int blocks, int maxSegments) {
  const long long s = 8 * (256LL * blocks / (2 * m)) - 7;
  return s < 1 ? 1 : (s > maxSegments ? maxSegments : s);
}

// Arguments: m, blocks (256-sample units), maxSegments.
void AveragedSpectrum(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int blocks = static_cast<int>(state.range(1));
  const int maxSegments = static_cast<int>(state.range(2));
  const RawSamples raw(m, blocks);
  std::vector<double> out(m);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kv::AveragedPowerSpectrum(raw.i.data(), raw.q.data(), m, blocks, out.data(), maxSegments));
    benchmark::ClobberMemory();
  }
}

#if defined(KV_BENCH_WITH_FFTW)
// The same steps with FFTW as the transform and the window made beforehand: the
// yardstick for AveragedPowerSpectrum (same arguments).
void AveragedSpectrumFftw(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int blocks = static_cast<int>(state.range(1));
  const int n = 2 * m;
  const long long segments = WelchSegments(m, blocks, static_cast<int>(state.range(2)));
  const RawSamples raw(m, blocks);
  std::vector<double> w(n), re(n), im(n), fRe(n), fIm(n), out(m);
  (void)kv::MakeWindow(n, w.data());
  fftw_iodim dim{n, 1, 1};
  fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, re.data(), im.data(), fRe.data(),
                                            fIm.data(), FFTW_MEASURE);
  for (auto _ : state) {
    for (int k = 0; k < m; ++k) out[k] = 0.0;
    for (long long s = 0; s < segments; ++s) {
      const std::int32_t* si = raw.i.data() + s * (m / 4);
      const std::int32_t* sq = raw.q.data() + s * (m / 4);
      for (int j = 0; j < n; ++j) {
        re[j] = si[j] / 32768.0 * w[j];
        im[j] = sq[j] / 32768.0 * w[j];
      }
      fftw_execute_split_dft(plan, re.data(), im.data(), fRe.data(), fIm.data());
      const double scale = 1.0 / (static_cast<double>(n) * n);
      for (int k = 0; k < m; ++k) {
        const int b = k < m / 2 ? k : k + m;
        out[k] += (fRe[b] * fRe[b] + fIm[b] * fIm[b]) * scale;
      }
    }
    for (int k = 0; k < m; ++k) out[k] /= static_cast<double>(segments);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
}
#endif

void IqSpectrum128(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::int32_t> d(-32768, 32767);
  std::vector<std::int32_t> i(256), q(256);
  for (int k = 0; k < 256; ++k) {
    i[k] = d(rng);
    q[k] = d(rng);
  }
  std::vector<double> out(128);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kv::IqPowerSpectrum(i.data(), q.data(), 128, 1.0 / 32768, out.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(IqSpectrum128);

}  // namespace

// ComputeFft and FFTW side by side, size by size, so that both figures of a
// size are taken under the same load of a shared machine. On a busy machine run
// with --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
// and compare medians: the repetitions of all benchmarks are then shuffled
// together, so a burst of load falls on both sides of a ratio alike.
int main(int argc, char** argv) {
  // Power spectra, each beside the same steps done with FFTW.
  for (const auto& args : std::vector<std::vector<std::int64_t>>{
           {32, 1, 1000},      // fftSize 64: 25 segments
           {64, 4, 1000},      // 57 segments
           {128, 1, 1000},     // fftSize 256: one segment
           {1024, 5, 1000}}) {  // fftSize 2048: one segment
    benchmark::RegisterBenchmark("AveragedSpectrum", AveragedSpectrum)->Args(args);
#if defined(KV_BENCH_WITH_FFTW)
    benchmark::RegisterBenchmark("AveragedSpectrumFftw", AveragedSpectrumFftw)->Args(args);
#endif
  }
  for (int n : {256, 1024, 4096, 65536}) {
    benchmark::RegisterBenchmark("ComputeFftForward", ComputeFftForward)->Arg(n);
    benchmark::RegisterBenchmark("ComputeFftBaselineKernels", ComputeFftBaselineKernels)->Arg(n);
#if defined(KV_BENCH_WITH_FFTW)
    benchmark::RegisterBenchmark("FftwForward", FftwForward)->Arg(n);
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
