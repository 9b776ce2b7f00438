/*
 * Checks the name tables that turn dtype, op, precision and backend names into enum codes. The
 * tests cover aliases in any letter case, the exact error text for unknown names, a dtype round
 * trip through its printed name, and lower-casing limited to ASCII letters. One helper maps every
 * parser to an int, so each test is one table of cases.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "module/name_tables.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::bindings;

// Every parser as name -> integer code, so one table of cases covers all four.
int parse_as_int(char table, const std::string& name) {
    switch (table) {
        case 'd': return static_cast<int>(parse_dtype(name));
        case 'o': return static_cast<int>(parse_op(name));
        case 'p': return static_cast<int>(parse_precision(name));
        // Any table letter other than d, o or p goes to the backend parser, including the 'b' the
        // cases use.
        default: return static_cast<int>(parse_backend(name));
    }
}

TEST(NameTables, NamesAliasesAndCaseFolding) {
    struct Case {
        char table;
        const char* name;
        int code;
    };
    // A bare family name and a sized one are distinct entries: float gives 3 but float32 gives 5,
    // and int gives 2.
    const Case cases[] = {
        {'d', "float32", 5},   {'d', "F32", 5},          {'d', "FlOaT32", 5},       {'d', "complex16", 7},
        {'d', "complex64", 8}, {'d', "COMPLEX", 9},      {'d', "bool", 1},          {'d', "Half", 4},
        {'d', "int", 2},       {'d', "uint", 14},        {'d', "float", 3},         {'d', "u64", 15},
        {'o', "MUL", 2},       {'o', "MatMul", 4},       {'o', "truediv", 3},       {'o', "Outer", 7},
        {'o', "matrix_vector_multiply", 5},              {'o', "VECMAT", 6},        {'o', "sub", 1},
        {'p', "LOW", 0},       {'p', "Max", 1},          {'p', "min", 0},           {'p', "HIGHEST", 1},
        {'b', "GPU", 2},       {'b', "Cpu", 1},          {'b', "auto", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_as_int(c.table, c.name), c.code) << c.table << " " << c.name;
}

TEST(NameTables, UnknownNamesKeepTheCallersText) {
    struct Case {
        char table;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {'d', "", "Unknown dtype: "},
        {'d', " float32", "Unknown dtype:  float32"},
        {'d', "Float32 ", "Unknown dtype: Float32 "},
        {'d', "complex32", "Unknown dtype: complex32"},
        {'d', "unknown", "Unknown dtype: unknown"},
        {'d', "float3", "Unknown dtype: float3"},
        {'o', "MatMult", "Unknown op: MatMult"},
        {'p', "Medium", "Unknown precision mode: Medium"},
        {'b', "cuda", "Unknown backend preference: cuda"},
        {'b', "", "Unknown backend preference: "},
    };
    for (const Case& c : cases) {
        try {
            parse_as_int(c.table, c.name);
            ADD_FAILURE() << "accepted '" << c.name << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(NameTables, DtypeNameRoundTrip) {
    for (int code = 1; code <= 15; ++code) EXPECT_EQ(static_cast<int>(parse_dtype(dtype_name(DataType(code)))), code);
    // Unknown and code 16, one past the tested range, both print as unknown, a name the parser
    // itself refuses, as the error cases show.
    EXPECT_EQ(dtype_name(DataType::Unknown), "unknown");
    EXPECT_EQ(dtype_name(DataType(16)), "unknown");
    EXPECT_EQ(dtype_name(DataType::ComplexFloat16), "complex_float16");
}

TEST(NameTables, OnlyAsciiLettersFold) {
    // Bytes at or above 0x80 pass through untouched, so a multi-byte character stays intact while
    // only A and C fold.
    EXPECT_EQ(to_lower("AbC-12_\xC3\x89"), "abc-12_\xC3\x89");
}

}  // namespace
