// ERROR2D: spline-order selection and residual screening.
#include <algorithm>
#include <cfloat>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gridspline/legacy/grid.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/screen.h>
#include <gridspline/legacy/screening.h>
#include <gridspline/legacy/spline.h>

static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::legacy {

// The routines adapt the screening core, whose names they use throughout.
using namespace gridspline::screening;

int KXBEST = 0;
int KYBEST = 0;

namespace {

constexpr int kAcceptUnit = 1;  // valores.dat
constexpr int kRejectUnit = 2;  // valores_malos.dat, read first when OUTSIDE = 1

// The residual tables; they live for the whole run, so a later call that measures fewer pairs
// still reports the spread an earlier call measured for its chosen pair.
float RES_MEAN[MAX_ORDER * MAX_ORDER];  // (KX, KY) at [(KX - 1) + (KY - 1) * MAX_ORDER]
float RES_STD[MAX_ORDER * MAX_ORDER];

std::size_t pair_index(int kx, int ky) {
  return static_cast<std::size_t>(kx - 1) + static_cast<std::size_t>(ky - 1) * MAX_ORDER;
}

void refuse(const std::string& why) {
  throw rec::RunAbort(rec::kCapacityStatus, "ERROR2D: " + why);
}

// Everything a call could overrun or cannot do is refused before any output.
void check_arguments(int nobs, int kxmax, int kymax) {
  if (kxmax > MAX_ORDER || kymax > MAX_ORDER) {
    refuse("orders up to KXMAX = " + std::to_string(kxmax) + ", KYMAX = " +
           std::to_string(kymax) + " exceed the largest order " + std::to_string(MAX_ORDER) +
           " the residual tables hold");
  }
  if (nobs > MAX_OBS) {
    refuse("NOBS = " + std::to_string(nobs) + " exceeds the " + std::to_string(MAX_OBS) +
           " observations DATAXYZ holds");
  }
  if ((kxmax < 2 || kymax < 2) && KXBEST == 0) {
    refuse("KXMAX = " + std::to_string(kxmax) + ", KYMAX = " + std::to_string(kymax) +
           " leave no order pair to measure, and no earlier call chose one");
  }
}

// The interpolant VALOR_2D holds, as a value.
spline::tensor_spline valor_spline(int nx, int ny, int kx, int ky) {
  const legacy::Valor2D& v = legacy::VALOR_2D;
  return spline::tensor_spline::from_parts(
      kx, ky, std::vector<double>(v.XKNOT, v.XKNOT + nx + kx),
      std::vector<double>(v.YKNOT, v.YKNOT + ny + ky),
      std::vector<double>(v.BSCOEF, v.BSCOEF + static_cast<std::ptrdiff_t>(nx) * ny));
}

// The split's records laid out on a thread of their own, ahead of the writes. write_list() is
// layout_list() and then one write_record() per record, so writing records laid out beforehand
// writes the same bytes in the same order, and a write that stops the run stops it at the same
// record. Only the layout moves; the writes, and the range warnings between them, stay on the
// calling thread in observation order.
class split_records {
 public:
  struct chunk {
    std::string text;                  // the records, one after another
    std::vector<std::size_t> ends;     // where each record ends in text
    std::vector<unsigned char> lines;  // records per observation
    std::vector<unsigned char> accepted;
    std::exception_ptr error;
    bool ready = false;
  };
  static constexpr std::size_t kChunk = 4096;  // observations
  static constexpr std::size_t kAhead = 4;     // chunks laid out ahead of the writes

  // fitted[i]: the value the split judges observation i by.
  split_records(std::size_t n, const double* fitted, float tol)
      : n_(n), fitted_(fitted), tol_(tol), chunks_((n + kChunk - 1) / kChunk),
        worker_([this] { lay_out(); }) {}
  split_records(const split_records&) = delete;
  split_records& operator=(const split_records&) = delete;
  ~split_records() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }

  std::size_t chunks() const { return chunks_.size(); }
  // Chunk c once it is laid out; the chunk before it is released.
  const chunk& get(std::size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return chunks_[c].ready; });
    if (c > 0) chunks_[c - 1] = chunk{};
    taken_ = c;
    changed_.notify_all();
    if (chunks_[c].error) std::rethrow_exception(chunks_[c].error);
    return chunks_[c];
  }

 private:
  void lay_out() {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || c < taken_ + kAhead; });
        if (quit_) return;
      }
      chunk k;
      try {
        const std::size_t end = std::min(n_, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) {
          const double v = fitted_[i];
          const bool ok = accepts(v, DATAXYZ.ZOBS[i], tol_);
          const rec::WriteItem items[] = {DATAXYZ.XOBS[i], DATAXYZ.YOBS[i], DATAXYZ.ZOBS[i],
                                          static_cast<float>(v)};
          const std::vector<std::string> records =
              rec::layout_list(std::span<const rec::WriteItem>(items, ok ? 3 : 4));
          for (const std::string& r : records) {
            k.text += r;
            k.ends.push_back(k.text.size());
          }
          k.lines.push_back(static_cast<unsigned char>(records.size()));
          k.accepted.push_back(ok ? 1 : 0);
        }
      } catch (...) {
        k.error = std::current_exception();
      }
      const bool failed = k.error != nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_[c] = std::move(k);
        chunks_[c].ready = true;
      }
      changed_.notify_all();
      if (failed) return;
    }
  }

  std::size_t n_;
  const double* fitted_;
  float tol_;
  std::vector<chunk> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;
  bool quit_ = false;
  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace

void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX) {
  ERROR2D(NX, NY, NOBS, TOL, OUTSIDE, KXMAX, KYMAX, 1);
}

void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX, unsigned threads) {
  const int nobs = NOBS < 0 ? 0 : NOBS;
  check_arguments(nobs, KXMAX, KYMAX);

  // Phases 1 and 2 in the core, over the blocks; its messages are printed as they come. The
  // first pair's capacity check of INTERPOL_2D covers every pair (orders up to MAX_ORDER).
  const bool measuring = KXMAX >= 2 && KYMAX >= 2;
  measurement m;
  if (measuring) {
    legacy::check_interpol_capacity(NX, NY, 2, 2);
    const std::size_t n = static_cast<std::size_t>(nobs);
    const observation_view obs{std::span<const float>(DATAXYZ.XOBS, n),
                               std::span<const float>(DATAXYZ.YOBS, n),
                               std::span<const float>(DATAXYZ.ZOBS, n)};
    const node_arrays nodes{NX, legacy::DATA_2D.XDATA, NY, legacy::DATA_2D.YDATA,
                            legacy::DATA_2D.FDATA, legacy::MAX_NODES};
    try {
      m = measure(nodes, obs, KXMAX, KYMAX, legacy::print_on_console, threads);
    } catch (const build_failed&) {
      throw rec::RunAbort(rec::kKernelErrorStatus, "");
    }
    for (const pair_score& p : m.pairs) {
      RES_MEAN[pair_index(p.kx, p.ky)] = p.mean;
      RES_STD[pair_index(p.kx, p.ky)] = p.spread;
    }
    if (m.kx != 0) {
      KXBEST = m.kx;
      KYBEST = m.ky;
    }
  }
  // KXBEST is 0 only when no pair was ever chosen (every spread of this call a NaN and no
  // earlier choice); there is no table entry for orders 0 and nothing to rebuild.
  const bool chosen = KXBEST != 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float mean = chosen ? RES_MEAN[pair_index(KXBEST, KYBEST)] : nan;
  const float spread = chosen ? RES_STD[pair_index(KXBEST, KYBEST)] : nan;

  // Phase 3.
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Order in the X-direction=", std::int32_t{KXBEST}});
  rec::write_list(rec::kConsoleUnit, {"Order in the Y-direction=", std::int32_t{KYBEST}});
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Mean =", mean});
  rec::write_list(rec::kConsoleUnit, {"St. D. =", spread});
  rec::write_list(rec::kConsoleUnit, {" "});
  rec::write_list(rec::kConsoleUnit, {""});

  // Phase 4: VALOR_2D holds the chosen interpolant from here on. With no choice it holds the
  // last pair measured, as after building every pair into it; that build said its messages in
  // phase 1 already.
  if (chosen) {
    legacy::INTERPOL_2D(NX, NY, KXBEST, KYBEST);
  } else if (measuring) {
    legacy::interpolate_blocks(NX, NY, KXMAX, KYMAX, {});
  }

  // Phase 5.
  rec::open(kAcceptUnit, "valores.dat", static_cast<int>(rec::OpenStatus::Unknown));
  if (OUTSIDE == 1) {
    // The out-of-window records of DATA go first, read and written again free-form: a record
    // with more values passes on its first three, one cut short by the end of file is dropped.
    rec::open(kRejectUnit, "valores_malos.dat", "OLD");
    float lon = 0.0f;
    float lat = 0.0f;
    float value = 0.0f;
    while (rec::read_list(kRejectUnit, {lon, lat, value}, rec::OnEof::Return) ==
           rec::ReadResult::Done) {
      rec::write_list(kAcceptUnit, {lon, lat, value});
    }
    rec::close(kRejectUnit);
  }
  rec::open(kRejectUnit, "valores_malos.dat", static_cast<int>(rec::OpenStatus::Unknown));
  std::int32_t rejected = 0;
  if (nobs > 0) {
    if (!chosen) {
      // Orders 0: the kernel refuses them with its terminal error, which ends the run.
      legacy::DBS2VL(static_cast<double>(DATAXYZ.XOBS[0]), static_cast<double>(DATAXYZ.YOBS[0]),
                     0, 0, legacy::VALOR_2D.XKNOT, legacy::VALOR_2D.YKNOT, NX, NY,
                     legacy::VALOR_2D.BSCOEF);
    }
    const spline::tensor_spline s = valor_spline(NX, NY, KXBEST, KYBEST);
    // When this call chose the pair, its measurement has the fit of every observation (VALOR_2D
    // now holds the same spline); a point outside the range is evaluated again for its warning.
    const bool measured = m.kx != 0 && m.fitted.size() == static_cast<std::size_t>(nobs);
    spline::interval_hint hint;
    // With more than one thread, the same loop with the records laid out ahead on a second
    // one (when it can be had).
    const auto n = static_cast<std::size_t>(nobs);
    std::vector<unsigned char> outside;
    std::optional<split_records> split;
    if (measured && threads != 1) {
      outside.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        outside[i] = s.check(static_cast<double>(DATAXYZ.XOBS[i]),
                             static_cast<double>(DATAXYZ.YOBS[i])) != spline::range::inside;
        if (outside[i]) m.fitted[i] = 0.0;  // the kernel's value there
      }
      try {
        split.emplace(n, m.fitted.data(), TOL);
      } catch (const std::system_error&) {
        split.reset();
      }
    }
    if (split) {
      std::size_t i = 0;
      for (std::size_t c = 0; c < split->chunks(); ++c) {
        const split_records::chunk& k = split->get(c);
        std::size_t record = 0;
        for (std::size_t j = 0; j < k.lines.size(); ++j, ++i) {
          if (outside[i]) {
            fitted_value(s, DATAXYZ.XOBS[i], DATAXYZ.YOBS[i], hint, legacy::print_on_console);
          }
          const int unit = k.accepted[j] ? kAcceptUnit : kRejectUnit;
          if (!k.accepted[j]) ++rejected;
          for (unsigned l = 0; l < k.lines[j]; ++l, ++record) {
            const std::size_t from = record == 0 ? 0 : k.ends[record - 1];
            rec::write_record(unit, std::string_view(k.text).substr(from, k.ends[record] - from));
          }
        }
      }
    } else {
      for (int i = 0; i < nobs; ++i) {
        const float x = DATAXYZ.XOBS[i];
        const float y = DATAXYZ.YOBS[i];
        const float z = DATAXYZ.ZOBS[i];
        const double v =
            measured && s.check(static_cast<double>(x), static_cast<double>(y)) ==
                            spline::range::inside
                ? m.fitted[static_cast<std::size_t>(i)]
                : fitted_value(s, x, y, hint, legacy::print_on_console);
        if (accepts(v, z, TOL)) {
          rec::write_list(kAcceptUnit, {x, y, z});
        } else {
          ++rejected;
          rec::write_list(kRejectUnit, {x, y, z, static_cast<float>(v)});
        }
      }
    }
  }
  rec::close(kAcceptUnit);
  rec::close(kRejectUnit);

  // Phase 6.
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Data points deleted  =", rejected});
  rec::write_list(rec::kConsoleUnit, {""});
}

}  // namespace gridspline::legacy
