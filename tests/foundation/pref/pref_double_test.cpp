// The tools' float reader of preferences: a key's value as a decimal
// floating number, the default when the key is missing.
#include <gtest/gtest.h>

#include "foundation/prod/pref.h"

namespace {

TEST(PrefDouble, ValueOrDefault) {
    const PrefTriple defaults[] = {{"Sizes", "ratio", "2.5"},
                                   {"Sizes", "exp", "-1.5e2"},
                                   {"Sizes", "word", "none"},
                                   {nullptr, nullptr, nullptr}};
    Pref* p = nullptr;
    ASSERT_EQ(Pref_Create(&p, defaults), 1);
    EXPECT_DOUBLE_EQ(Pref_GetDouble(p, "Sizes", "ratio", 9.0), 2.5);
    EXPECT_DOUBLE_EQ(Pref_GetDouble(p, "Sizes", "exp", 9.0), -150.0);
    EXPECT_DOUBLE_EQ(Pref_GetDouble(p, "Sizes", "missing", 9.0), 9.0);
    EXPECT_DOUBLE_EQ(Pref_GetDouble(p, "Nowhere", "ratio", -1.0), -1.0);
    EXPECT_DOUBLE_EQ(Pref_GetDouble(p, "Sizes", "word", 9.0),
                     Pref_GetFloatDefault(p, "Sizes", "word", 9.0));
    Pref_Destroy(p);
}

}  // namespace
