// The store backends that the store conformance suite runs over. Each
// backend registers itself from its own test file with
// ZEB_STORE_BACKEND(name, prepare, open); the suite runs every test once per
// backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

struct StoreBackend {
    std::string name;
    // Makes an empty database for one test (dir: a fresh temporary folder
    // of the test) and returns its location; skipReason set (and "" returned)
    // when the backend cannot run on this machine.
    std::function<std::string(const std::string &dir, std::string *skipReason)> prepare;
    // Opens a store on a prepared location (any number of times, at once).
    std::function<std::unique_ptr<zebsrv::Store>(const std::string &location, std::string *error)> open;
};

std::vector<StoreBackend> &storeBackends();

struct StoreBackendRegistration {
    explicit StoreBackendRegistration(StoreBackend backend) {
        storeBackends().push_back(std::move(backend));
    }
};

#define ZEB_STORE_BACKEND_CAT2(a, b) a##b
#define ZEB_STORE_BACKEND_CAT(a, b) ZEB_STORE_BACKEND_CAT2(a, b)
#define ZEB_STORE_BACKEND(name, prepare, open)                                              \
    static StoreBackendRegistration ZEB_STORE_BACKEND_CAT(zebStoreBackend_, __LINE__)(      \
        StoreBackend{name, prepare, open})
