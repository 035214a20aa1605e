// The exports as the benchmarks call them; compiled into each benchmark, so
// that it runs against the shared library or the static one.
#include "support/calls.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace bench {

// The struct is zeroed before it is filled, so fields not set here go in as zero. The 5 passed
// after "en-US" is its length without the terminator.
bool openSession(SessionHandle *handle) {
    UserCredentials who;
    std::memset(&who, 0, sizeof who);
    who.size = ZEB_CREDENTIALS_SIZE;
    std::strcpy(who.authnType, "basic");
    std::strcpy(who.userId, kUser);
    std::strcpy(who.password, kPassword);
    return KVDOzebOpenSession("127.0.0.1", 9, &who, "en-US", 5, handle, 0) == ZEB_SUCCESS;
}

// Each case passes the workload's strings as pointer and length and collects its results in out's
// own members. rc starts as a failure, so an op with no case here returns false without calling an
// export.
bool callExport(SessionHandle handle, const Workload &w, CallOutputs *out) {
    ResultCode rc = ZEB_FAILED;
    switch (w.op) {
    case Op::Count:
        rc = KVDOzebGetLicenseCount(handle, w.group.c_str(), static_cast<int32_t>(w.group.size()),
                                    &out->total, &out->group, 0);
        break;
    case Op::LockSelector: {
        // The selector is cleared for each run, so nothing from the previous run stays in it. Its
        // size goes in twice, in the struct and in a local passed by address.
        std::memset(&out->selector, 0, sizeof out->selector);
        out->selector.size = ZEB_LOCK_SELECTOR_SIZE;
        int32_t size = ZEB_LOCK_SELECTOR_SIZE;
        rc = KVDOzebRequestLockSelector(handle, w.authCode.c_str(),
                                        static_cast<int32_t>(w.authCode.size()), 0, &out->selector,
                                        &size, 0);
        break;
    }
    case Op::Activation:
        rc = KVDOzebRequestActivationCount(handle, w.authCode.c_str(),
                                           static_cast<int32_t>(w.authCode.size()), &out->activations, 0);
        break;
    case Op::Generation:
    case Op::GenerationLargest:
        // The count is passed by address, so it is set to the maximum again before each call
        // instead of reusing what the last call left there.
        out->licenceCount = ZEB_MAX_LICENSES;
        rc = KVDOzebRequestLicenseGeneration(
            handle, w.authCode.c_str(), static_cast<int32_t>(w.authCode.size()), 0, &w.locks,
            ZEB_LOCK_INFO_NUMERIC_SIZE, w.comment.c_str(), static_cast<int32_t>(w.comment.size()),
            out->licences, &out->licenceCount, nullptr);
        break;
    case Op::Authorization:
    case Op::AuthorizationLargest: {
        // The customer's bytes are copied without a terminator and length says how many count; the
        // rest of the struct is zero from the braces. The customer must fit in reference.data.
        CustomerReference reference{};
        reference.length = static_cast<int32_t>(w.customer.size());
        std::memcpy(reference.data, w.customer.data(), w.customer.size());
        // One byte is held back for the terminator.
        const int32_t codeLength = static_cast<int32_t>(sizeof out->authCode - 1);
        rc = KVDOzebRequestAuthorization(handle, 0, w.templates.get(), w.templates->size, &w.terms,
                                         ZEB_ACTIVATION_SIZE, 0, w.comment.c_str(),
                                         static_cast<int32_t>(w.comment.size()), out->authCode, &codeLength,
                                         &reference);
        break;
    }
    case Op::AuthorizationList:
        // Set before each call for the same reason as licenceCount: the export gets its address.
        out->listTotal = w.codes;
        rc = KVDOzebGetAuthorizationList(handle, w.customer.c_str(), static_cast<int32_t>(w.customer.size()),
                                         &out->list, 0, &out->listTotal, 0);
        break;
    }
    return rc == ZEB_SUCCESS;
}

// An authorization code for one default template with activations from
// today, asked on the open session; empty on failure.
std::string authorize(SessionHandle handle) {
    auto group = std::make_unique<TemplateGroup>();
    std::memset(group.get(), 0, sizeof *group);
    group->size = static_cast<int32_t>(sizeof *group);
    std::snprintf(group->groupName, sizeof group->groupName, "Group1");
    group->templateCount = 1;
    KVDOzebInitLicenseAttributes(&group->templates[0]);
    // Set after the initialiser, so this size stands whatever the initialiser wrote there.
    group->templates[0].size = ZEB_TEMPLATE_SIZE;
    std::snprintf(group->templates[0].templateName, sizeof group->templates[0].templateName, "T0");
    time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    // tm counts months from 0 and years from 1900, so tm_mon 2 and tm_year 124 become month 3 and
    // year 2024.
    ActivationInfo activation{ZEB_ACTIVATION_SIZE, today.tm_mday, today.tm_mon + 1,
                              today.tm_year + 1900, 365, 65535};
    char code[513] = {0};
    // 512 for the 513 byte array: the last byte stays zero as long as the code keeps to that
    // length.
    int32_t codeLength = static_cast<int32_t>(sizeof code - 1);
    ResultCode rc = KVDOzebRequestAuthorization(handle, 0, group.get(), group->size, &activation,
                                                sizeof activation, 0, "bench", 5, code, &codeLength,
                                                nullptr);
    if (rc != ZEB_SUCCESS) {
        // The reason is asked on the same session, directly after the failed call and before any
        // other export.
        char why[512] = {0};
        KVDOzebGetLastErrorMessage(handle, why, sizeof why, 0);
        std::fprintf(stderr, "no authorization (%d: %s)\n", rc, why);
        return std::string();
    }
    // The array becomes a string that ends at its first zero byte.
    return code;
}

}  // namespace bench
