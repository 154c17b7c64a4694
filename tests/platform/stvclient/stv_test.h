// The client tests' base: a fresh private server directory, the client
// reset before and after, the runtime registered; optionally a schema
// database as the current connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fixtures/stv_fixture.h"
#include "stvclient/stv.h"

class StvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::testing::reset_for_tests();
        dir_ = std::make_unique<stv_fixture::ServerDir>();
        stv::register_runtime();
    }
    void TearDown() override {
        stv::testing::reset_for_tests();
        dir_.reset();
    }
    int code() const { return stv::status().sqlcode; }
    int second() const { return stv::status().second; }
    std::unique_ptr<stv_fixture::ServerDir> dir_;
};

// With database "d" of the object schema open.
class StvSchemaTest : public StvTest {
  protected:
    void SetUp() override {
        StvTest::SetUp();
        ASSERT_TRUE(stv_fixture::create_schema_database("d"));
    }
};
