// Storage costs against their peers, measured in one run: copy-on-write of 1 GiB against a
// plain memcpy of the same bytes, creation of a zeroed 1 GiB object against a 4 KiB one, and
// the cost of fetching the element buffer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_timing.hpp"
#include "quorvane/core/vector_base.hpp"

namespace {

using bench::best_seconds;

class Bytes final : public quorvane::VectorBase {
public:
    explicit Bytes(uint64_t n) : VectorBase(n) {
        initialize_storage(n, "", "vector_uint8", 1, quorvane::MatrixType::Dense, quorvane::DataType::UInt8, n, 1, 0,
                           true);
    }
    Bytes(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : VectorBase(n, std::move(mapper), quorvane::MatrixType::Dense, quorvane::DataType::UInt8) {}
    using VectorBase::multiply_scalar;
    double get_element_as_double(uint64_t i) const override {
        return static_cast<const unsigned char*>(require_mapper().get_data())[i];
    }
    std::unique_ptr<VectorBase> transpose(const std::string&) const override {
        return std::make_unique<Bytes>(size_, shared_mapper());
    }
    std::unique_ptr<VectorBase> multiply_scalar(double, const std::string&) const override { return nullptr; }
    std::unique_ptr<VectorBase> add_scalar(double, const std::string&) const override { return nullptr; }
};

}  // namespace

int main() {
    constexpr uint64_t kGiB = uint64_t{1} << 30;

    const double create_big = best_seconds(5, [&] { Bytes b(kGiB); });
    const double create_small = best_seconds(5, [&] { Bytes b(4096); });
    std::printf("create zeroed 1 GiB: %.1f us   4 KiB: %.1f us   ratio %.2f\n", create_big * 1e6, create_small * 1e6,
                create_big / create_small);

    Bytes source(kGiB);
    std::memset(source.require_mapper().get_data(), 1, kGiB);
    std::vector<unsigned char> dst(kGiB, 0);  // the peer writes into touched memory: its best case
    double cow = 1e30;
    for (int r = 0; r < 3; ++r) {
        Bytes writer(kGiB, source.shared_mapper());
        cow = std::min(cow, best_seconds(1, [&] { writer.ensure_unique(); }));  // unmapping is not timed
    }
    const double peer = best_seconds(3, [&] { std::memcpy(dst.data(), source.require_mapper().get_data(), kGiB); });
    std::printf("copy-on-write 1 GiB: %.3f s   memcpy 1 GiB: %.3f s   ratio %.2f (target <= 1.5)\n", cow, peer,
                cow / peer);

    constexpr int kFetches = 100000000;
    volatile uintptr_t sink = 0;
    const double fetch = best_seconds(3, [&] {
        for (int i = 0; i < kFetches; ++i) sink = sink + reinterpret_cast<uintptr_t>(source.require_mapper().get_data());
    });
    std::printf("get_data: %.2f ns per call\n", fetch / kFetches * 1e9);
    return 0;
}
