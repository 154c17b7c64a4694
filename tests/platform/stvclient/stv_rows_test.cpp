// Cursor rows across the memory bound: whatever the bound, rows whose
// values straddle it, exceed it or fill it exactly come back as stored,
// from memory or from the spill file.
#include "stvclient/stv_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Value {
    int kind;  // 0 null, 1 integer, 2 real, 3 bytes
    int64_t i;
    double f;
    std::string bytes;
};

std::vector<std::vector<Value>> rows_of(int n) {
    std::vector<std::vector<Value>> rows;
    for (int r = 0; r < n; ++r) {
        // Sizes around the bounds below, and one far beyond every bound.
        const std::size_t size = r == 7 ? 3000000 : static_cast<std::size_t>((r * 97) % 1500);
        std::string b(size, '\0');
        for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<char>(r + k);
        rows.push_back({{1, r, 0, ""}, {0, 0, 0, ""}, {2, 0, r / 4.0, ""}, {3, 0, 0, b}});
    }
    return rows;
}

TEST(StvRows, RowsComeBackWhateverTheBound) {
    const auto rows = rows_of(400);
    for (std::size_t limit : {std::size_t{1}, std::size_t{1000}, std::size_t{4096},
                              std::size_t{65536}, std::size_t{8} << 20}) {
        stv::RowStore::set_memory_limit(limit);
        stv::RowStore store;
        store.start(4);
        for (const auto& row : rows) {
            for (const Value& v : row) {
                if (v.kind == 0) store.add_null();
                if (v.kind == 1) store.add_int(v.i);
                if (v.kind == 2) store.add_real(v.f);
                if (v.kind == 3) store.add_bytes(v.bytes.data(), v.bytes.size());
            }
        }
        ASSERT_TRUE(store.finish()) << limit;
        stv::Row out;
        bool error = false;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            ASSERT_TRUE(store.next(out, error)) << limit << " row " << r;
            EXPECT_EQ(out.integer(0), rows[r][0].i);
            EXPECT_TRUE(out.is_null(1));
            EXPECT_EQ(out.real(2), rows[r][2].f);
            ASSERT_EQ(out.bytes(3), rows[r][3].bytes) << limit << " row " << r;
        }
        EXPECT_FALSE(store.next(out, error));
        EXPECT_FALSE(error) << limit;
    }
    stv::RowStore::set_memory_limit(std::size_t{8} << 20);
}

}  // namespace
