// A server context on a fresh SQLite store with the user alice, today fixed
// at 15 June 2030, reproducible identifiers and the store's signing key.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "lib/handshake.h"
#include "ops/licence.h"
#include "ops/ops.h"
#include "support/tempdir.h"

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store_ = zebsrv::openSqliteStore(dir_.path() + "/s.db", &error);
        ASSERT_TRUE(store_) << error;
        ASSERT_TRUE(store_->addUser({"alice", "basic", zebsrv::passwordDigest("s3cret!")}).ok());
        signer_ = zebsrv::LicenceSigner::fromStore(*store_, true, &error);
        ASSERT_TRUE(signer_) << error;
        ctx_.store = store_.get();
        ctx_.ids = &ids_;
        ctx_.signer = signer_.get();
        ctx_.clock.fixedDay = zebsrv::daysFromCivil(2030, 6, 15);
    }

    ScopedTempDir dir_;
    std::unique_ptr<zebsrv::Store> store_;
    std::unique_ptr<zebsrv::LicenceSigner> signer_;
    zebsrv::IdSource ids_{uint64_t{42}};
    zebsrv::ServerContext ctx_;
};
