#pragma once
// The metadata of a result that an operation derives from a source object: which of the
// source's fields it carries, and whether it is temporary. Every derived result of the storage
// classes gets both through carry_result_metadata, so the temporary rule lives here alone
// (docs/storage-format.md, "Temporary results").
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

// The fields a result takes; an unset field keeps the value the result was made with (seed 0,
// scalar 1, not transposed, not conjugated for new storage).
struct ResultMetadata {
    std::optional<uint64_t> seed = std::nullopt;
    std::optional<std::complex<double>> scalar = std::nullopt;
    std::optional<bool> transposed = std::nullopt;
    std::optional<bool> conjugated = std::nullopt;
};

template <class Result>
void set_result_fields(Result& result, const ResultMetadata& fields) {
    if (fields.seed) result.set_seed(*fields.seed);
    if (fields.scalar) result.set_scalar(*fields.scalar);
    if (fields.transposed) result.set_transposed(*fields.transposed);
    if (fields.conjugated) result.set_conjugated(*fields.conjugated);
}

// A result made without a path hint has no file anyone named: it is temporary. With a path
// the result lives where the caller asked and is not.
template <class Result>
void mark_temporary_if_unnamed(Result& result, const std::string& path_hint) {
    if (path_hint.empty()) result.set_temporary(true);
}

template <class Result>
std::unique_ptr<Result> temporary_if_unnamed(std::unique_ptr<Result> result, const std::string& path_hint) {
    mark_temporary_if_unnamed(*result, path_hint);
    return result;
}

template <class Result>
void carry_result_metadata(Result& result, const ResultMetadata& fields, const std::string& path_hint) {
    set_result_fields(result, fields);
    mark_temporary_if_unnamed(result, path_hint);
}

}  // namespace quorvane
