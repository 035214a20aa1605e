// zeb's subcommands, each run from the options that main() collected.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace zebcli {

struct Connection {
    std::string server = "localhost";
    std::string user;
    std::string authnType = "basic";
    std::string language = "en-US";
};

// One object serves all the subcommands, so some fields are shared: authCode is filled by
// generate, lock-selector and activation-count alike. This works because a run parses exactly one
// subcommand; fields it has no option for keep the initial values given here.
struct Options {
    Connection connection;
    bool json = false;

    // authorize
    std::string templatesFile, group, start, comment, customer;
    // Set by --customer even when its value is empty; the customer argument of list leaves it
    // false.
    bool hasCustomer = false;
    int duration = 0, count = 0, protectionType = 0;
    // list
    int index = 0, listCount = ZEB_MAX_AUTH_CODES;
    // generate, lock-selector, activation-count
    std::string authCode;
    std::vector<std::string> serverLocks, clientLocks, sites;
    int maxLicenses = ZEB_MAX_LICENSES;
    // config init
    int port = 0, timeout = 2, trace = 0;
    bool force = false;
};

int runAuthorize(const Options &o);
int runList(const Options &o);
int runGenerate(const Options &o);
int runLockSelector(const Options &o);
int runLicenseCount(const Options &o);
int runActivationCount(const Options &o);
int runAttributes(const Options &o);
int runTemplates(const Options &o);
int runConfigInit(const Options &o);

}  // namespace zebcli
