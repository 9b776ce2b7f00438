// Storage layer and object model: placement, copy-on-write, pins, attach, overflow, clone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "quorvane/core/matrix_base.hpp"
#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/object_factory.hpp"
#include "quorvane/core/vector_base.hpp"
#include "quorvane/element_types.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using quorvane::DataType;
using quorvane::MatrixBase;
using quorvane::MatrixType;

namespace {

// The smallest dense matrix over the bases, written the way the real containers are.
template <class T>
class TestDense final : public MatrixBase {
public:
    // The element's DataType, fixed at compile time from T; it selects both the storage-name
    // suffix and the per-element byte count the tests check.
    static constexpr DataType kType = quorvane::element_data_type_v<T>;
    // Builds the storage name from the suffix table, so a Float64 element, whose suffix is
    // "float", gives "dense_float".
    static std::string storage_name() { return "dense_" + std::string(quorvane::storage_suffix(kType)); }

    // Creates fresh storage of rows*cols*sizeof(T) bytes under this type's storage name. The tests
    // expect that with no backing file the region lands in RAM (":memory:") at or under the memory
    // threshold and otherwise in a temporary file under the storage root, is marked temporary, and
    // reads as zeros. They also expect initialize_storage to throw overflow_error when rows and
    // cols describe more bytes than fit.
    TestDense(uint64_t rows, uint64_t cols, const std::string& backing_file = "")
        : MatrixBase(rows, cols, MatrixType::Dense, kType) {
        // Every constructor registers this concrete type, and the clone test expects clone() to
        // return a TestDense rather than only a MatrixBase.
        quorvane::core::register_clone<TestDense>();
        initialize_storage(rows * cols * sizeof(T), backing_file, storage_name(), sizeof(T), MatrixType::Dense, kType,
                           rows, cols, 0, true);
    }
    // Attaches to an existing file at a byte offset instead of allocating, passing an empty
    // storage name. Seed, scalar and transposition are applied only after the storage is set up,
    // so a refused attach throws before any of them are touched.
    TestDense(uint64_t rows, uint64_t cols, const std::string& backing_file, uint64_t offset, uint64_t seed,
              std::complex<double> scalar, bool transposed)
        : MatrixBase(rows, cols, MatrixType::Dense, kType) {
        quorvane::core::register_clone<TestDense>();
        initialize_storage(rows * cols * sizeof(T), backing_file, "", sizeof(T), MatrixType::Dense, kType, rows, cols,
                           offset, false);
        set_seed(seed);
        set_scalar(scalar);
        set_transposed(transposed);
    }
    // Builds a view over an existing mapper without allocating: the base class gets the stored
    // shape, and the visible shape and offsets are set afterwards. The offsets are absolute
    // positions in the stored matrix.
    TestDense(uint64_t view_rows, uint64_t view_cols, std::shared_ptr<MemoryMapper> mapper, uint64_t stored_rows,
              uint64_t stored_cols, uint64_t row_offset, uint64_t col_offset, uint64_t seed,
              std::complex<double> scalar, bool transposed, bool conjugated, bool temporary)
        : MatrixBase(stored_rows, stored_cols, std::move(mapper), MatrixType::Dense, kType, seed, scalar, transposed,
                     temporary) {
        quorvane::core::register_clone<TestDense>();
        view_rows_ = view_rows;
        view_cols_ = view_cols;
        row_offset_ = row_offset;
        col_offset_ = col_offset;
        set_conjugated(conjugated);
    }

    // Both accessors go through require_mapper, which the tests expect to throw runtime_error once
    // the object is closed.
    T* data() { return static_cast<T*>(require_mapper().get_data()); }
    const T* data() const { return static_cast<const T*>(require_mapper().get_data()); }
    // The bounds check uses rows()/cols(), which a transposed view reports swapped, while the
    // address uses the stored width cols_. Example: a 2x3 view at offset (1,1) of a 3x4 matrix
    // maps get(0,0) to (0+1)*4 + 0 + 1 = 5, the element the typed test writes at 1*4+1.
    uint64_t index(uint64_t i, uint64_t j) const {
        if (i >= rows() || j >= cols()) throw std::out_of_range("Index out of bounds");
        return ((transposed_ ? j : i) + row_offset_) * cols_ + (transposed_ ? i : j) + col_offset_;
    }
    // Reads never unshare, so a reader sees whatever its current mapper holds, including another
    // sharer's writes.
    T get(uint64_t i, uint64_t j) const { return data()[index(i, j)]; }
    void set(uint64_t i, uint64_t j, T v) {
        // ensure_unique runs before index() can throw, so even an out-of-range write moves this
        // object off shared storage. The copy-on-write test relies on this order.
        ensure_unique();
        data()[index(i, j)] = v;
    }
    // Returns a new object on the same mapper that keeps this object's stored shape, seed, scalar,
    // conjugation and temporary flag. Transposition is set from the argument rather than
    // inherited, and ro/co are used as given, not added to this object's own offsets.
    std::unique_ptr<TestDense> view(uint64_t vr, uint64_t vc, uint64_t ro, uint64_t co, bool transposed = false) const {
        return std::make_unique<TestDense>(vr, vc, shared_mapper(), rows_, cols_, ro, co, seed_, scalar_, transposed,
                                           conjugated_, temporary_);
    }

    // Converts through std::complex<double> and keeps only the real part. For real T the imaginary
    // part is zero, so this is just the value.
    double get_element_as_double(uint64_t i, uint64_t j) const override { return std::real(std::complex<double>(get(i, j))); }
    void set_element_as_double(uint64_t i, uint64_t j, double v) override { set(i, j, static_cast<T>(v)); }
    // The integer factor is widened to double and takes the same path as the double overload.
    std::unique_ptr<MatrixBase> multiply_scalar(int64_t f, const std::string& p) const override {
        return multiply_scalar(static_cast<double>(f), p);
    }
    // No element is touched. The result is a view over the same region and offsets whose scalar is
    // multiplied by f, so it shares storage until one side writes.
    std::unique_ptr<MatrixBase> multiply_scalar(double f, const std::string&) const override {
        auto v = view(view_rows_, view_cols_, row_offset_, col_offset_, transposed_);
        v->set_scalar(scalar_ * f);
        return v;
    }
    // The add_scalar overloads are required by the base but none of these tests use them.
    std::unique_ptr<MatrixBase> add_scalar(int64_t, const std::string&) const override {
        throw std::logic_error("unused in these tests");
    }
    std::unique_ptr<MatrixBase> add_scalar(double, const std::string&) const override {
        throw std::logic_error("unused in these tests");
    }
    // Transposition is a view with the flag flipped and the same offsets; no data is moved.
    std::unique_ptr<MatrixBase> transpose(const std::string&) const override {
        return view(view_rows_, view_cols_, row_offset_, col_offset_, !transposed_);
    }
};

using Dense = TestDense<double>;

// Each test gets its own storage root and restores the process-wide settings afterwards.
class Storage : public quorvane::test::ScratchTest {
protected:
    // Saves the process-wide threshold before any test changes it, and points storage at a folder
    // inside this test's scratch root so files_in_store sees only this test's files.
    void SetUp() override {
        ScratchTest::SetUp();
        saved_threshold_ = quorvane::get_memory_threshold();
        quorvane::set_storage_root(root_ / "store");
    }
    // Restores the threshold and clears the root, so a test that changes either does not leak into
    // the next test.
    void TearDown() override {
        quorvane::set_memory_threshold(saved_threshold_);
        quorvane::set_storage_root("");
        ScratchTest::TearDown();
    }
    // Counts entries directly in the store folder and returns 0 when the folder was never created,
    // as happens when everything stayed in RAM.
    size_t files_in_store() const {
        if (!fs::exists(root_ / "store")) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(root_ / "store"), fs::directory_iterator()));
    }
    // Writes the given bytes to a file under the scratch root and returns its path, giving the
    // attach tests a file that belongs to the user.
    std::string user_file(const std::string& name, const std::vector<char>& bytes) const {
        const std::string path = (root_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    uint64_t saved_threshold_ = 0;
};

// For a transposed 2x5 view of a 4x6 matrix, rows()/cols() are swapped (5, 2) while
// logical_rows/cols keep the view's own 2x5 and base_rows/cols report the stored 4x6.
TEST(StorageModel, AccessorsFollowViewAndTransposition) {
    Dense m(4, 6);
    auto t = m.view(2, 5, 0, 0, /*transposed=*/true);
    EXPECT_EQ(t->rows(), 5u);
    EXPECT_EQ(t->cols(), 2u);
    EXPECT_EQ(t->logical_rows(), 2u);
    EXPECT_EQ(t->logical_cols(), 5u);
    EXPECT_EQ(t->size(), 10u);
    EXPECT_EQ(t->base_rows(), 4u);
    EXPECT_EQ(t->base_cols(), 6u);
    EXPECT_FALSE(t->is_plain_storage());
    EXPECT_TRUE(m.is_plain_storage());

    // has_view_offset is expected true when either offset is non-zero, and false only at (0,0).
    struct Case { uint64_t ro, co; bool expected; };
    for (const Case c : {Case{0, 0, false}, Case{0, 3, true}, Case{1, 0, true}, Case{2, 1, true}})
        EXPECT_EQ(m.view(1, 1, c.ro, c.co)->has_view_offset(), c.expected) << c.ro << "," << c.co;

    // set_properties_flags replaces the whole word and set_property_flag ORs in or clears the
    // given bits: 1010 | 0110 = 1110, then 1110 with 1100 cleared leaves 0010.
    m.set_properties_flags(0b1010);
    m.set_property_flag(0b0110, true);
    EXPECT_EQ(m.get_properties_flags(), 0b1110u);
    m.set_property_flag(0b1100, false);
    EXPECT_EQ(m.get_properties_flags(), 0b0010u);
}

// Float64 is the one type whose suffix is not its type name ("float"), and complex byte counts are
// twice their component's.
TEST(StorageModel, NameTable) {
    struct Row { DataType type; const char* suffix; uint64_t bytes; };
    const Row table[] = {
        {DataType::Int8, "int8", 1},        {DataType::UInt8, "uint8", 1},
        {DataType::Int16, "int16", 2},      {DataType::UInt16, "uint16", 2},
        {DataType::Int32, "int32", 4},      {DataType::UInt32, "uint32", 4},
        {DataType::Int64, "int64", 8},      {DataType::UInt64, "uint64", 8},
        {DataType::Float16, "float16", 2},  {DataType::Float32, "float32", 4},
        {DataType::Float64, "float", 8},    {DataType::ComplexFloat32, "complex_float32", 8},
        {DataType::ComplexFloat64, "complex_float64", 16},
    };
    // The byte-count check streams the suffix, so a failing row says which type it was.
    for (const Row& r : table) {
        EXPECT_EQ(quorvane::storage_suffix(r.type), r.suffix);
        EXPECT_EQ(quorvane::storage_element_bytes(r.type), r.bytes) << r.suffix;
    }
}

// Typed fixture so the same constructor checks run for signed, unsigned, floating and complex
// elements of several widths.
template <class T>
class ConstructorForms : public Storage {};
using FormTypes = ::testing::Types<int8_t, uint16_t, int32_t, float, double, std::complex<double>>;
// Runs every TYPED_TEST below once for each type in FormTypes.
TYPED_TEST_SUITE(ConstructorForms, FormTypes);

// Checks each constructor form for every element type: fresh storage, an attached file and a view.
TYPED_TEST(ConstructorForms, NewAttachMapperAndView) {
    using M = TestDense<TypeParam>;
    M fresh(3, 4);
    EXPECT_EQ(fresh.get_storage_name(), M::storage_name());
    EXPECT_EQ(fresh.get_element_bytes(), sizeof(TypeParam));
    // The mapping is exactly the element bytes, 12 elements for a 3x4 matrix, with no header.
    EXPECT_EQ(fresh.require_mapper().size(), 12 * sizeof(TypeParam));
    EXPECT_EQ(fresh.get_backing_file(), ":memory:");
    EXPECT_EQ(fresh.get_scalar(), std::complex<double>(1.0, 0.0));
    EXPECT_FALSE(fresh.is_transposed() || fresh.is_conjugated());
    EXPECT_TRUE(fresh.is_temporary()) << "new storage without a backing file is temporary";
    for (uint64_t k = 0; k < 12; ++k) EXPECT_EQ(fresh.data()[k], TypeParam{}) << "new storage reads as zeros";

    // The file holds 16 leading bytes followed by exactly 12 elements, which is why the attach
    // below uses offset 16.
    const std::string file = this->user_file("m.bin", std::vector<char>(16 + 12 * sizeof(TypeParam), 0));
    M attached(3, 4, file, 16, 42, {2.0, -1.0}, true);
    EXPECT_EQ(attached.get_storage_name(), "");
    EXPECT_EQ(attached.get_backing_file(), file);
    EXPECT_EQ(attached.get_seed(), 42u);
    EXPECT_EQ(attached.get_scalar(), std::complex<double>(2.0, -1.0));
    EXPECT_TRUE(attached.is_transposed());
    EXPECT_FALSE(attached.is_conjugated() || attached.is_temporary());
    // The attached matrix is stored 3x4 but transposed, so rows() reports 4.
    EXPECT_EQ(attached.rows(), 4u);

    // The view starts at (1,1), so its (0,0) is stored element 1*4+1 = 5. Writing through
    // fresh.data() bypasses copy-on-write, which lets the view see the change.
    auto view = fresh.view(2, 3, 1, 1);
    EXPECT_EQ(view->shared_mapper(), fresh.shared_mapper());
    fresh.data()[1 * 4 + 1] = TypeParam(7);
    EXPECT_EQ(view->get(0, 0), TypeParam(7));
}

// Three objects start on one mapper; only the object that writes should leave it.
TEST_F(Storage, CopyOnWriteUnsharesOnlyTheWriter) {
    Dense a(2, 2);
    a.set(0, 1, 5.0);
    auto b = a.view(2, 2, 0, 0);
    auto c = a.view(2, 2, 0, 0);
    const void* shared = a.require_mapper().get_data();

    // b is shared, so its write copies first: b ends on new bytes while a and c keep the original
    // mapper and the old value 5.0.
    b->set(0, 1, 9.0);
    EXPECT_NE(b->require_mapper().get_data(), shared);
    EXPECT_EQ(a.require_mapper().get_data(), shared);
    EXPECT_EQ(c->shared_mapper(), a.shared_mapper());
    EXPECT_EQ(a.get(0, 1), 5.0);
    EXPECT_EQ(b->get(0, 1), 9.0);

    // Unshared: nothing moves.
    const void* own = b->require_mapper().get_data();
    // b is now the only user of its mapper, so ensure_unique must leave it in place.
    b->ensure_unique();
    EXPECT_EQ(b->require_mapper().get_data(), own);

    // A failing write still unshares first.
    EXPECT_THROW(c->set(5, 5, 1.0), std::out_of_range);
    EXPECT_NE(c->shared_mapper(), a.shared_mapper());
}

// 1283*4099 = 5,259,017 doubles, 42,072,136 bytes. The odd dimensions keep the copy from being an
// even multiple of anything.
TEST_F(Storage, LargeCopiesSplitOverWorkersMatchByteForByte) {
    Dense a(1283, 4099);  // about 40 MiB, an uneven number of copy blocks
    double* p = a.data();
    // k*0.5 is exact in a double for every k here, so the byte comparison can only fail on a real
    // copy error.
    for (uint64_t k = 0; k < 1283 * 4099; ++k) p[k] = static_cast<double>(k) * 0.5;
    auto v = a.view(1283, 4099, 0, 0);
    // a shares with v, so a is the one that copies; v keeps the original bytes and the two must
    // match exactly.
    a.ensure_unique();
    ASSERT_NE(a.require_mapper().get_data(), v->require_mapper().get_data());
    EXPECT_EQ(std::memcmp(a.data(), v->data(), 1283 * 4099 * sizeof(double)), 0);
}

// A pin keeps a region's bytes readable but is not counted as a sharer for copy-on-write.
TEST_F(Storage, PinsOutliveCopiesAndOwnersButNeverCountAsSharers) {
    auto a = std::make_unique<Dense>(4, 4);
    a->set(3, 3, 1.5);
    quorvane::core::RegionPin pin = a->storage_pin();
    const double* pinned = reinterpret_cast<const double*>(pin->data());

    const void* before = a->require_mapper().get_data();
    // Only the pin refers to this region besides a, and the unchanged address shows the pin did
    // not force a copy.
    a->set(0, 0, 2.0);  // a pin is not a sharer: no copy
    EXPECT_EQ(a->require_mapper().get_data(), before);

    auto v = a->view(4, 4, 0, 0);
    // With v sharing, a's write moves a to a copy, so the pinned region now belongs to v. Both
    // objects are then destroyed and the pin must still read the pre-copy values 2.0 and 1.5.
    a->set(0, 0, 3.0);  // now shared with v: a copies, the pinned bytes stay v's
    a.reset();
    v.reset();
    EXPECT_EQ(pinned[0], 2.0);
    EXPECT_EQ(pinned[15], 1.5);
}

// Placement is decided by byte size against the threshold, and temporary files are removed once
// their last user is gone.
TEST_F(Storage, PlacementByThresholdAndTemporaryFileLifetime) {
    // With a threshold of 64 bytes, a 2x4 double matrix (64 bytes) stays in RAM, so the threshold
    // is inclusive, and a 3x3 one (72 bytes) goes to a file in the store.
    quorvane::set_memory_threshold(64);
    {
        Dense small(2, 4);  // exactly 64 bytes
        EXPECT_EQ(small.get_backing_file(), ":memory:");
        Dense large(3, 3);
        const std::string path = large.get_backing_file();
        EXPECT_EQ(fs::path(path).parent_path(), root_ / "store");
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(files_in_store(), 1u);

        auto view = large.view(3, 3, 0, 0);
        // The temporary flag is set on the view to show that dropping it removes the file either
        // way.
        view->set_temporary(true);
        // large shares with view, so the write copies large into a second temporary file while the
        // view keeps the first.
        large.set(2, 2, 4.0);  // large copies into a second temporary file
        EXPECT_EQ(files_in_store(), 2u);
        view.reset();  // releases the first file, flag or not
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(large.get(2, 2), 4.0);
    }
    // Leaving the scope destroys large and small, and the store must be empty again.
    EXPECT_EQ(files_in_store(), 0u);

    // With a threshold of 0 even tiny storage would go to a file, but zero bytes still stays in
    // RAM with a non-null data pointer.
    quorvane::set_memory_threshold(0);
    Dense empty(0, 5);
    EXPECT_EQ(empty.get_backing_file(), ":memory:") << "zero bytes need no file";
    EXPECT_NE(empty.require_mapper().get_data(), nullptr);
}

// Temporary files belong to the process that created them, so a forked child's destructor must not
// delete them.
TEST_F(Storage, ForkedChildNeverRemovesTheParentsFiles) {
    quorvane::set_memory_threshold(0);
    auto m = std::make_unique<Dense>(2, 2);
    const std::string path = m->get_backing_file();
    // The child destroys its copy of m and reports through its exit status whether the parent's
    // file still exists. _exit skips the child's atexit handlers and static destructors.
    const pid_t child = ::fork();
    if (child == 0) {
        m.reset();
        ::_exit(fs::exists(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(path));
    // Only the parent's own destruction removes the file.
    m.reset();
    EXPECT_FALSE(fs::exists(path));
}

// An attached file is read and written in place and is never deleted, even when the object is
// flagged temporary.
TEST_F(Storage, AttachRoundTripAndUserFilesSurvive) {
    std::vector<char> bytes(8 + 6 * sizeof(int32_t), 0);
    const int32_t values[6] = {1, -2, 3, -4, 5, 0x01020304};
    std::memcpy(bytes.data() + 8, values, sizeof values);
    const std::string file = user_file("user.bin", bytes);
    {
        // The file has 8 leading bytes, then six int32 values. Element (1,2) is stored at index
        // 1*3+2 = 5, the last value.
        TestDense<int32_t> m(2, 3, file, 8, 0, {1.0, 0.0}, false);
        EXPECT_EQ(m.get(1, 2), 0x01020304);
        EXPECT_EQ(m.get(0, 1), -2);
        // m is the only user at this point, so the write goes straight into the file.
        m.set(0, 0, 100);
        auto view = m.view(1, 1, 1, 1);
        view->set_temporary(true);
        // Both objects are flagged temporary before close, to show that the user's file survives
        // anyway.
        m.set_temporary(true);
        m.close();
        // After close the object has no backing file, and require_mapper throws.
        EXPECT_EQ(m.get_backing_file(), "");
        EXPECT_THROW(m.require_mapper(), std::runtime_error);
    }
    ASSERT_TRUE(fs::exists(file));
    // A second attach reads back the 100 written before close, proving the write reached the file.
    TestDense<int32_t> again(2, 3, file, 8, 0, {1.0, 0.0}, false);
    EXPECT_EQ(again.get(0, 0), 100);
    // The file layout is raw little-endian row-major at the offset.
    std::ifstream in(file, std::ios::binary);
    unsigned char raw[4];
    in.seekg(8 + 5 * 4);
    in.read(reinterpret_cast<char*>(raw), 4);
    // The least significant byte of 0x01020304 comes first, at the element's first byte.
    EXPECT_EQ(raw[0], 0x04);
    EXPECT_EQ(raw[3], 0x01);
}

// Every attach below must be refused. Overflow cases must raise overflow_error; all others must
// raise invalid_argument naming the path.
TEST_F(Storage, AttachRefusals) {
    // 40 bytes hold exactly 5 doubles. The cases need 48 bytes (6 rows, or 5 rows after 8 bytes),
    // an offset that is not a multiple of 8, a path that is not a regular file, or the reserved
    // ":memory:" and empty names.
    const std::string file = user_file("short.bin", std::vector<char>(40, 0));  // 5 doubles
    fs::create_directory(root_ / "dir");
    struct Case { std::string path; uint64_t rows, offset; bool overflow; const char* why; };
    // The last case's offset, max-3, plus 8 bytes for one element exceeds 2^64, so it must be
    // reported as overflow.
    const Case cases[] = {
        {file, 6, 0, false, "short file"},
        {file, 5, 8, false, "short after offset"},
        {file, 1, 4, false, "misaligned offset"},
        {(root_ / "dir").string(), 1, 0, false, "directory"},
        {(root_ / "missing.bin").string(), 1, 0, false, "missing file"},
        {":memory:", 1, 0, false, "in-memory marker"},
        {"", 1, 0, false, "empty path"},
        {file, 1, std::numeric_limits<uint64_t>::max() - 3, true, "overflowing offset"},
    };
    // Any other exception type escapes the loop and fails the test.
    for (const Case& c : cases) {
        try {
            Dense m(c.rows, 1, c.path, c.offset, 0, {1.0, 0.0}, false);
            ADD_FAILURE() << c.why << ": attached";
        } catch (const std::overflow_error& e) {
            EXPECT_TRUE(c.overflow) << c.why << ": " << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.overflow) << c.why;
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << c.why << ": " << e.what();
        }
    }
    // The exact fit, 5 doubles from offset 0, is accepted, and the mapping covers the whole 40
    // bytes.
    Dense fits(5, 1, file, 0, 0, {1.0, 0.0}, false);
    EXPECT_EQ(fits.require_mapper().size(), 40u);
}

// Shapes whose byte counts do not fit in 64 bits must throw, and the store must stay empty.
TEST_F(Storage, OverflowingShapesAreRefusedBeforeAnyAllocation) {
    const uint64_t big = uint64_t{1} << 32;
    // 2^32 * 2^32 elements is 2^64, and 2^31 * 2^31 complex doubles is 2^62 * 16 bytes; both
    // exceed 64 bits.
    EXPECT_THROW(Dense(big, big), std::overflow_error);  // 2^64 elements would wrap to 0 bytes
    EXPECT_THROW(TestDense<std::complex<double>>(uint64_t{1} << 31, uint64_t{1} << 31), std::overflow_error);
    EXPECT_THROW(quorvane::core::required_storage_bytes(MatrixType::Triangular, DataType::Float64, big * 2, 0, 8),
                 std::overflow_error);
    // The test expects a 4x4 Triangular matrix to need 6 elements of 8 bytes.
    EXPECT_EQ(quorvane::core::required_storage_bytes(MatrixType::Triangular, DataType::Float64, 4, 4, 8), 6u * 8);
    // A 65-bit row is rounded up to 16 bytes, so 3 rows take 48.
    EXPECT_EQ(quorvane::core::required_storage_bytes(MatrixType::Dense, DataType::Bit, 3, 65, 0), 3u * 16);
    // Identity needs no storage, so even a 2^32-square shape asks for 0 bytes.
    EXPECT_EQ(quorvane::core::required_storage_bytes(MatrixType::Identity, DataType::Float64, big, big, 0), 0u);
    EXPECT_EQ(files_in_store(), 0u);
}

// copy_storage with an empty path returns a one-use token for an in-RAM copy; with a path it
// writes a new file.
TEST_F(Storage, CopyStorageTokensAndFiles) {
    Dense m(2, 2);
    m.set(1, 0, 6.5);
    const std::string token = m.copy_storage("");
    EXPECT_EQ(token.rfind(":memory:#", 0), 0u) << token;
    // Opening the token gives a 32-byte RAM mapper holding the copy. Element (1,0) of a 2x2 is
    // index 2, where 6.5 was written.
    MemoryMapper opened(token, 0, 0, false);
    EXPECT_EQ(opened.get_path(), ":memory:");
    EXPECT_EQ(opened.size(), 32u);
    EXPECT_EQ(static_cast<const double*>(opened.get_data())[2], 6.5);
    EXPECT_THROW(MemoryMapper(token, 0, 0, false), std::invalid_argument) << "a token opens once";

    // Forty copies are made and never opened; the count of pending copies must stay within
    // kPendingCopyLimit.
    for (int k = 0; k < 40; ++k) (void)m.copy_storage("");
    EXPECT_LE(quorvane::core::pending_copy_count(), quorvane::core::kPendingCopyLimit);

    const std::string named = (root_ / "copy.bin").string();
    // A named copy is exactly the 32 data bytes, and the returned name is the path itself.
    EXPECT_EQ(m.copy_storage(named), named);
    EXPECT_EQ(fs::file_size(named), 32u);
    EXPECT_THROW(m.copy_storage(named), std::invalid_argument) << "never overwrites";
    // The copied file can be attached like any user file.
    Dense reopened(2, 2, named, 0, 0, {1.0, 0.0}, false);
    EXPECT_EQ(reopened.get(1, 0), 6.5);
}

// clone keeps the concrete type and the scalar but gets its own mapper, so its writes do not reach
// the source.
TEST_F(Storage, CloneKeepsTypeAndGetsOwnStorage) {
    Dense m(2, 3);
    m.set(1, 2, 8.0);
    m.set_scalar({3.0, 0.0});
    auto copy = m.clone();
    auto* typed = dynamic_cast<Dense*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_NE(typed->shared_mapper(), m.shared_mapper());
    EXPECT_EQ(typed->get(1, 2), 8.0);
    EXPECT_EQ(typed->get_scalar(), std::complex<double>(3.0, 0.0));
    typed->set(1, 2, 1.0);
    EXPECT_EQ(m.get(1, 2), 8.0);

    // An empty 0x0 matrix also clones to the concrete type.
    Dense empty(0, 0);
    EXPECT_NE(dynamic_cast<Dense*>(empty.clone().get()), nullptr);
}

// spill_to_disk moves only the calling object onto a temporary file; a view taken before it stays
// on the old RAM mapping.
TEST_F(Storage, SpillMovesRamStorageToATemporaryFile) {
    Dense m(2, 2);
    m.set(0, 0, 1.25);
    auto view = m.view(2, 2, 0, 0);
    // The empty argument leaves the destination to the library, and the test expects a temporary
    // file in place of ":memory:".
    m.spill_to_disk("");
    const std::string path = m.get_backing_file();
    EXPECT_NE(path, ":memory:");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(m.get(0, 0), 1.25);
    EXPECT_EQ(view->get_backing_file(), ":memory:");
    // The spilled file is temporary, so close removes it.
    m.close();
    EXPECT_FALSE(fs::exists(path));
}

// A one-hot vector with no element storage, and its mapper-form sibling.
class TestUnit final : public quorvane::VectorBase {
public:
    // The element byte size is 0, so the vector has no element storage and its value comes from
    // seed_ and scalar_.
    TestUnit(uint64_t n, const std::string& backing_file = "")
        : VectorBase(n, 0, backing_file, "unit_vector", MatrixType::UnitVector, DataType::Float64) {
        quorvane::core::register_clone<TestUnit>();
    }
    // Mapper form used by transpose, which shares the existing mapper instead of creating one.
    TestUnit(uint64_t n, std::shared_ptr<MemoryMapper> mapper)
        : VectorBase(n, std::move(mapper), MatrixType::UnitVector, DataType::Float64) {
        quorvane::core::register_clone<TestUnit>();
    }
    using VectorBase::multiply_scalar;
    // The one-hot element sits at index seed_ and holds the scalar's real part; every other index
    // reads 0.
    double get_element_as_double(uint64_t i) const override { return i == seed_ ? scalar_.real() : 0.0; }
    std::unique_ptr<VectorBase> transpose(const std::string&) const override {
        // The transpose carries only size_ and the mapper, and the test expects its seed to read
        // 0.
        return std::make_unique<TestUnit>(size_, shared_mapper());
    }
    // These two overloads are required by the base but unused here.
    std::unique_ptr<VectorBase> multiply_scalar(double, const std::string&) const override {
        throw std::logic_error("unused in these tests");
    }
    std::unique_ptr<VectorBase> add_scalar(double, const std::string&) const override {
        throw std::logic_error("unused in these tests");
    }
};

// With threshold 0 a file would be expected, but zero-byte storage stays in RAM, creates no file
// and still has a non-null pointer.
TEST_F(Storage, VectorFormsAndZeroByteStorage) {
    quorvane::set_memory_threshold(0);
    TestUnit u(5);
    EXPECT_EQ(u.size(), 5u);
    EXPECT_EQ(u.get_rows(), 5u);
    EXPECT_EQ(u.get_cols(), 1u);
    EXPECT_EQ(u.get_matrix_type(), MatrixType::UnitVector);
    EXPECT_EQ(u.get_storage_name(), "unit_vector");
    EXPECT_EQ(u.require_mapper().size(), 0u);
    EXPECT_NE(u.require_mapper().get_data(), nullptr);
    EXPECT_EQ(files_in_store(), 0u);

    auto t = u.transpose("");
    EXPECT_EQ(t->shared_mapper(), u.shared_mapper());
    EXPECT_EQ(t->get_seed(), 0u);
    // The base-class overload taking a complex factor is expected to throw runtime_error for this
    // vector.
    EXPECT_THROW(u.multiply_scalar(std::complex<double>(1.0, 1.0), ""), std::runtime_error);
    // A fresh unit vector has seed 0 and scalar 1, so element 0 reads as 1+0i.
    EXPECT_EQ(u.get_element_as_complex(0), std::complex<double>(1.0, 0.0));
    EXPECT_NE(dynamic_cast<TestUnit*>(u.clone().get()), nullptr);
}

}  // namespace

// The object attached to a named file keeps it through its own writes, and sharers that need a
// private copy get one.
TEST_F(Storage, TheObjectOnANamedFileKeepsItAndOtherWritersTakeTheCopy) {
    const std::string file = user_file("shared.bin", std::vector<char>(4 * 4 * sizeof(double), 0));
    // Attaches a new object to read one value straight from the file.
    const auto reopened = [&](uint64_t i, uint64_t j) { return Dense(4, 4, file, 0, 0, {1.0, 0.0}, false).get(i, j); };
    // The attached object writes while views exist: the write reaches the file, the views move
    // onto a copy holding the values they had.
    {
        Dense m(4, 4, file, 0, 0, {1.0, 0.0}, false);
        auto top = m.view(2, 4, 0, 0);
        auto inner = top->view(1, 2, 1, 1);     // a view of a view
        auto flipped = m.view(4, 4, 0, 0, true);  // transposed
        quorvane::core::RegionPin pin = m.storage_pin();
        // m writes while three views and a pin share the region: m stays on the file, and each
        // view is moved to an in-RAM copy that still reads 0.
        m.set(1, 1, 2.0);
        EXPECT_EQ(m.get_backing_file(), file);
        EXPECT_EQ(top->get_backing_file(), ":memory:");
        EXPECT_EQ(top->get(1, 1), 0.0) << "sharers keep the values they had";
        EXPECT_EQ(inner->get(0, 0), 0.0);
        EXPECT_EQ(flipped->get(1, 1), 0.0);
        // The pin keeps the file's mapping, so it sees the write at index 1*4+1 = 5.
        EXPECT_EQ(reinterpret_cast<const double*>(pin->data())[5], 2.0) << "a pin keeps the file's bytes";
        m.close();
        EXPECT_EQ(reopened(1, 1), 2.0);
    }
    // A view writes first: the view takes the copy, and the attached object keeps the file for
    // its later writes, whichever sharers are left.
    {
        Dense m(4, 4, file, 0, 0, {1.0, 0.0}, false);
        auto top = m.view(2, 4, 0, 0);
        auto flipped = m.view(4, 4, 0, 0, true);
        // top writes first and takes the RAM copy; m remains on the file and still reads 0.
        top->set(0, 0, 5.0);
        EXPECT_EQ(top->get_backing_file(), ":memory:");
        EXPECT_EQ(m.get_backing_file(), file);
        EXPECT_EQ(m.get(0, 0), 0.0);
        // flipped also writes into a copy of its own, so m's later write at (3,3) goes to the file
        // without disturbing flipped's 6.0.
        flipped->set(3, 3, 6.0);
        m.set(3, 3, 7.0);
        EXPECT_EQ(m.get_backing_file(), file);
        EXPECT_EQ(flipped->get(3, 3), 6.0);
        m.close();
        // top's 5.0 went into its copy, so the file keeps 0 at (0,0).
        EXPECT_EQ(reopened(0, 0), 0.0);
        EXPECT_EQ(reopened(3, 3), 7.0);
    }
    // Once the attached object is gone, the first writer among its views keeps the file (and
    // then owns it); closing the owner lets go of it the same way.
    for (const bool close_owner : {false, true}) {
        auto m = std::make_unique<Dense>(4, 4, file, 0, 0, std::complex<double>{1.0, 0.0}, false);
        auto top = m->view(2, 4, 0, 0);
        auto left = m->view(4, 2, 0, 0);
        if (close_owner) m->close(); else m.reset();
        const double value = close_owner ? 9.0 : 8.0;
        top->set(1, 1, value);
        // top's first write keeps it on the file, and left already reads as ":memory:" before it
        // writes anything, so left was moved onto a copy at that point.
        EXPECT_EQ(top->get_backing_file(), file);
        EXPECT_EQ(left->get_backing_file(), ":memory:");
        left->set(0, 0, -1.0);
        top->set(0, 1, value);
        EXPECT_EQ(top->get_backing_file(), file);
        top->close();
        EXPECT_EQ(reopened(1, 1), value);
        EXPECT_EQ(reopened(0, 1), value);
        // left's -1.0 stays in its copy and never reaches the file.
        EXPECT_NE(reopened(0, 0), -1.0);
    }
}

// Runs once with file storage (threshold 0) and once with the fixture's default threshold.
TEST_F(Storage, ForkedChildWritesNeverReachTheParentsTemporaries) {
    for (uint64_t threshold : {uint64_t{0}, quorvane::get_memory_threshold()}) {
        quorvane::set_memory_threshold(threshold);
        // 64*64 doubles is 32 KiB, and the writes touch the first and last elements.
        Dense m(64, 64);  // several pages, so both placements are tested beyond the first page
        m.set(0, 0, 1.0);
        m.set(63, 63, 2.0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child's writes must change only the child's pages, with the parent still reading
            // 1.0 and 2.0.
            m.set(0, 0, 99.0);
            m.set(63, 63, 99.0);
            const pid_t grandchild = ::fork();  // an earlier privatisation survives a second fork
            // The grandchild must still see the child's 99.0 after a second fork.
            if (grandchild == 0) ::_exit(m.get(0, 0) == 99.0 ? 0 : 1);
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.get(63, 63) == 99.0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "threshold " << threshold;
        EXPECT_EQ(m.get(0, 0), 1.0) << "threshold " << threshold;
        EXPECT_EQ(m.get(63, 63), 2.0) << "threshold " << threshold;
    }
}

namespace {

// The errno that the fake fallocate reports.
int g_fallocate_error = 0;
// Fails every call, setting errno to the chosen error, so the library takes its no-fallocate path.
int refuse_fallocate(int, int, off_t, off_t) {
    errno = g_fallocate_error;
    return -1;
}

// Installs a failing fallocate for the scope.
struct FailingFallocate {
    // Installs the hook for the scope; the destructor passes nullptr to restore the normal call.
    explicit FailingFallocate(int error) {
        g_fallocate_error = error;
        quorvane::core::set_fallocate_for_testing(refuse_fallocate);
    }
    ~FailingFallocate() { quorvane::core::set_fallocate_for_testing(nullptr); }
};

// st_blocks counts 512-byte units, so this is the disk space actually allocated; it returns 0 when
// stat fails.
uint64_t allocated_bytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace

// Without fallocate, space is reserved by writing zeros, but only into holes, so existing data
// survives.
TEST_F(Storage, WithoutFallocateBlocksAreReservedByWritingZerosIntoHolesOnly) {
    FailingFallocate unsupported(EOPNOTSUPP);
    quorvane::set_memory_threshold(0);
    {
        // 256*256*8 = 524,288 bytes. The file must have that size and at least that much
        // allocated.
        Dense temporary(256, 256);  // 512 KiB in a new file
        EXPECT_EQ(fs::file_size(temporary.get_backing_file()), 256u * 256 * 8);
        EXPECT_GE(allocated_bytes(temporary.get_backing_file()), 256u * 256 * 8);
    }
    // An attached sparse file: data before the hole and after it survives, the hole is filled.
    const std::string file = (root_ / "sparse.bin").string();
    {
        // Writes only the first and last doubles, leaving a hole between them.
        std::ofstream out(file, std::ios::binary);
        const double first = 1.5, last = 2.5;
        out.write(reinterpret_cast<const char*>(&first), 8);
        out.seekp(256 * 256 * 8 - 8);
        out.write(reinterpret_cast<const char*>(&last), 8);
    }
    Dense attached(256, 256, file, 0, 0, {1.0, 0.0}, false);
    EXPECT_GE(allocated_bytes(file), 256u * 256 * 8);
    EXPECT_EQ(attached.get(0, 0), 1.5);
    EXPECT_EQ(attached.get(255, 255), 2.5);
    // Element (128,7) lies inside the former hole and reads 0, while the two written ends keep
    // their values.
    EXPECT_EQ(attached.get(128, 7), 0.0);
}

// When the disk is full, creation fails and leaves no partial file behind.
TEST_F(Storage, NoSpaceIsAnErrorAtCreationAndLeavesNoFile) {
    FailingFallocate full(ENOSPC);
    quorvane::set_memory_threshold(0);
    EXPECT_THROW(Dense(8, 8), std::runtime_error);
    EXPECT_EQ(files_in_store(), 0u);
    // Passing ":memory:" explicitly keeps this matrix in RAM despite the threshold of 0.
    Dense ram(2, 2, ":memory:");
    const std::string named = (root_ / "copy.bin").string();
    // A named copy hits the same failure, and the test expects no file to remain.
    EXPECT_THROW(ram.copy_storage(named), std::runtime_error);
    EXPECT_FALSE(fs::exists(named));
    const std::string file = user_file("user.bin", std::vector<char>(32, 0));
    // A failed attach still leaves the user's file in place.
    EXPECT_THROW(Dense(2, 2, file, 0, 0, {1.0, 0.0}, false), std::runtime_error);
    EXPECT_TRUE(fs::exists(file)) << "an attached file is the user's, even when attaching fails";
}

namespace {

// Runs `check` in a forked child in which `folder` is a 1 MiB file system of its own (a tmpfs in
// a private mount namespace); a regression there fills only that. Skips where no namespace can
// be made.
void in_a_small_file_system(const fs::path& folder, const std::function<bool()>& check) {
    // The folder is created before the fork so the child has a mount point.
    fs::create_directories(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit status 77 tells the parent that no namespace was available, and the parent then
        // skips the test.
        constexpr int kNoNamespace = 77;
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        // A mount namespace is tried directly first. If that is refused, a user namespace maps the
        // current uid/gid to root inside it. Writing "deny" to setgroups is required before an
        // unprivileged process may write gid_map.
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        // Making all mounts private first keeps the tmpfs from propagating outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(kNoNamespace);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died";
    // Only the sentinel status skips; any other non-zero status fails the test.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here to mount a small tmpfs in";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A 32 MiB sparse file on a 1 MiB file system cannot be filled in. The attach must fail with "Not
// enough space" before writing, leaving 0 bytes allocated and the size unchanged.
TEST_F(Storage, WithoutFallocateAnAttachBeyondTheFreeSpaceIsRefusedBeforeAnyWrite) {
    const fs::path small = root_ / "small";
    in_a_small_file_system(small, [&] {
        FailingFallocate unsupported(EOPNOTSUPP);
        const std::string file = (small / "sparse.bin").string();
        std::ofstream(file, std::ios::binary).close();
        fs::resize_file(file, 2048u * 2048 * 8);  // 32 MiB of holes on a 1 MiB file system
        try {
            Dense attached(2048, 2048, file, 0, 0, {1.0, 0.0}, false);
            return false;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("Not enough space") == std::string::npos) return false;
        }
        return allocated_bytes(file) == 0 && fs::file_size(file) == 2048u * 2048 * 8;
    });
}

// Strings with an embedded NUL are refused, even where the part before the NUL is a valid existing
// file.
TEST_F(Storage, PathsWithANulAreRefusedAndRelativeRootsMadeAbsolute) {
    const std::string file = user_file("m.bin", std::vector<char>(32, 0));
    const std::string with_nul = file + std::string(1, '\0') + "/other";
    EXPECT_THROW(Dense(2, 2, with_nul, 0, 0, {1.0, 0.0}, false), std::invalid_argument);
    Dense m(2, 2);
    EXPECT_THROW(m.copy_storage((root_ / "c.bin").string() + std::string(1, '\0') + "x"), std::invalid_argument);
    // The refused copy must not create the file named by the text before the NUL.
    EXPECT_FALSE(fs::exists(root_ / "c.bin"));
    EXPECT_THROW(quorvane::set_storage_root(fs::path(std::string("/tmp/a") + '\0' + "b")), std::invalid_argument);
    // A refused root leaves the previous root in effect.
    EXPECT_EQ(quorvane::get_storage_root(), root_ / "store") << "a refused root leaves the old one";

    quorvane::set_storage_root("relative/store");
    // A relative root is resolved against the current directory when it is set.
    EXPECT_EQ(quorvane::get_storage_root(), fs::current_path() / "relative/store");
}

// Only folders whose owner.lock can be locked are removed. Folders with no lock, with the name
// given here, or reached through a symlink are left alone.
TEST_F(Storage, SweepRemovesOnlyFoldersWhoseOwnerLockIsFree) {
    const fs::path temp = root_ / "tmp";
    fs::create_directories(temp);
    auto make_folder = [&](const std::string& name, bool with_lock) {
        fs::create_directories(temp / name);
        std::ofstream(temp / name / "dense_float-1-0-0.qvs") << "x";
        if (with_lock) std::ofstream(temp / name / "owner.lock");
    };
    make_folder("quorvane-dead01", true);
    make_folder("quorvane-alive1", true);
    make_folder("quorvane-nolock", false);
    make_folder("quorvane-toolongname", true);
    fs::create_directory_symlink(temp / "quorvane-dead01", temp / "quorvane-link01");
    // Holds an exclusive flock on alive1's lock for the whole sweep, making that folder look
    // owned.
    const int held = ::open((temp / "quorvane-alive1" / "owner.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    quorvane::core::sweep_abandoned_storage_folders(temp);
    EXPECT_FALSE(fs::exists(temp / "quorvane-dead01"));
    EXPECT_TRUE(fs::exists(temp / "quorvane-alive1" / "dense_float-1-0-0.qvs"));
    EXPECT_TRUE(fs::exists(temp / "quorvane-nolock" / "dense_float-1-0-0.qvs"));
    EXPECT_TRUE(fs::exists(temp / "quorvane-toolongname" / "dense_float-1-0-0.qvs"));
    // The link survives as a symlink even though its target is removed.
    EXPECT_TRUE(fs::is_symlink(temp / "quorvane-link01"));
    ::close(held);
}

// Freed RAM storage is reused for the next region of its length, which must still read as
// zeros unless its maker writes every byte; files and oversized regions are never reused.
TEST_F(Storage, FreedRamMappingsAreReusedAndNewStorageStillReadsZeros) {
    using quorvane::core::MappedRegion;
    using quorvane::core::UnzeroedStorageScope;
    // Three pages plus 5 bytes, so the length is not a multiple of the page size.
    const uint64_t bytes = 3 * 4096 + 5;
    const auto all_bytes_are = [](const MappedRegion& r, unsigned char value) {
        for (uint64_t k = 0; k < r.size(); ++k)
            if (std::to_integer<unsigned char>(r.data()[k]) != value) return false;
        return true;
    };

    // A freed region filled with 0xAB is expected to be handed out again, at the same address, for
    // the next region of the same length, and to read as zeros.
    auto dirty = MappedRegion::anonymous(bytes);
    std::memset(dirty->data(), 0xAB, bytes);
    const std::byte* address = dirty->data();
    dirty.reset();
    auto zeroed = MappedRegion::anonymous(bytes);
    EXPECT_EQ(zeroed->data(), address) << "the freed mapping of the same length is reused";
    EXPECT_TRUE(all_bytes_are(*zeroed, 0));

    std::memset(zeroed->data(), 0xCD, bytes);
    zeroed.reset();
    {
        // Inside this scope reuse skips zeroing, so the old 0xCD bytes are visible; file-backed
        // regions are still always new.
        const UnzeroedStorageScope written_by_maker;
        auto stale = MappedRegion::anonymous(bytes);
        EXPECT_EQ(stale->data(), address);
        EXPECT_TRUE(all_bytes_are(*stale, 0xCD)) << "no zeroing for a maker that writes every byte";
        std::memset(stale->data(), 0xEF, bytes);
        stale.reset();
        quorvane::set_memory_threshold(0);
        auto file = MappedRegion::temporary(bytes, "scoped");
        EXPECT_FALSE(file->in_memory());
        EXPECT_TRUE(all_bytes_are(*file, 0)) << "a file is always new";
    }
    // A threshold of 2^40 keeps the temporary region in RAM, and after the scope zeroing applies
    // again.
    quorvane::set_memory_threshold(uint64_t{1} << 40);
    auto after_scope = MappedRegion::temporary(bytes, "");
    EXPECT_TRUE(all_bytes_are(*after_scope, 0));

    // Bit rows have padding that no element write reaches: the factory zeroes them whatever it is asked.
    auto page = MappedRegion::anonymous(4096);
    // A page is filled with 0xFF and freed, so stale bytes may be around. The test then expects
    // all 512 bytes of a 64x60 bit matrix (64 rows of 8 bytes) to be zero even when asked for
    // Contents::Unset.
    std::memset(page->data(), 0xFF, 4096);
    page.reset();
    auto bits = quorvane::core::ObjectFactory::create_matrix(64, 60, DataType::Bit, MatrixType::Dense, "",
                                                             quorvane::core::Contents::Unset);
    const auto* words = static_cast<const unsigned char*>(bits->require_mapper().get_data());
    EXPECT_EQ(std::count(words, words + bits->require_mapper().size(), 0), 512);

    // The bounds: a mapping above the per-region limit is unmapped, the total stays capped.
    // (Untouched mappings: nothing here costs real memory.)
    std::vector<std::shared_ptr<MappedRegion>> regions;
    // Six half-limit regions and one just over the per-region limit are freed together. The cache
    // must keep no more than kRecycledTotalBytes and must keep at least one mapping.
    for (int k = 0; k < 6; ++k) regions.push_back(MappedRegion::anonymous(MappedRegion::kRecycledRegionBytes / 2));
    regions.push_back(MappedRegion::anonymous(MappedRegion::kRecycledRegionBytes + 4096));
    regions.clear();
    const auto kept = quorvane::core::recycled_mapping_stats();
    EXPECT_LE(kept.bytes, MappedRegion::kRecycledTotalBytes);
    EXPECT_GT(kept.mappings, 0u);
}

// A pin (a buffer export, a copy without the lock) keeps the mapping out of reuse after its
// owner is gone; once the last pin goes, the mapping serves the next region of its length in
// place, as any freed storage does.
TEST_F(Storage, PinnedMappingsServeNewStorageOnlyOnceTheLastPinIsGone) {
    using quorvane::core::MappedRegion;
    // The matrix is filled with 2.5 through data(), then pinned.
    auto owner = std::make_unique<Dense>(64, 64);
    std::fill_n(owner->data(), 64 * 64, 2.5);
    quorvane::core::RegionPin pin = owner->storage_pin();
    const std::byte* const address = pin->data();
    const uint64_t bytes = pin->size();
    // Puts one freed region of this length into the reuse pool before the owner goes away.
    MappedRegion::anonymous(bytes).reset();  // freed storage of this length waits for reuse
    owner.reset();

    // With the owner gone but the pin alive, a new region must not land on the pinned address, and
    // the pinned values stay 2.5 after the new region is overwritten.
    auto while_pinned = MappedRegion::anonymous(bytes);
    std::memset(while_pinned->data(), 0xAB, bytes);
    EXPECT_NE(while_pinned->data(), address);
    const auto* pinned = reinterpret_cast<const double*>(address);
    EXPECT_EQ(std::count(pinned, pinned + 64 * 64, 2.5), 64 * 64);

    // Once the last pin is released, the next region of that length reuses the pinned address.
    pin.reset();
    EXPECT_EQ(MappedRegion::anonymous(bytes)->data(), address);
}

// A fork while another thread reuses mappings leaves the child a working allocator.
TEST_F(Storage, ForkedChildAllocatesWhileAnotherThreadReusesMappings) {
    using quorvane::core::MappedRegion;
    // The churn thread keeps allocating and freeing pages so that forks happen while the reuse
    // pool is busy.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) MappedRegion::anonymous(4096).reset();
    });
    for (int k = 0; k < 20; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(10);  // a lock left held by the parent's thread would hang here
            // The child allocates, frees and allocates again, and exits 0 only if it got a
            // mapping.
            auto region = MappedRegion::anonymous(4096);
            region.reset();
            ::_exit(MappedRegion::anonymous(4096)->data() != nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << k;
    }
    // Stops the churn thread and waits for it before the test ends.
    stop = true;
    churn.join();
}
