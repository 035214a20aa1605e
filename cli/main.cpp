// zeb: the licence-generation server's operations from a shell.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string_view>

#include "commands.h"

namespace {

// The statuses repeat the values of ExitStatus in report.h (0, 1, 2 and 75), so a change to one
// must be made in both.
const char *const kFooter = R"(
The password comes from ZEB_PASSWORD or, without it, from a prompt on the
terminal; it is never an argument. Port, time-out and trace come from
zebconfig.xml in the current folder (see `zeb config init`).

Exit status: 0 success; 1 the call failed and making it again will not help
(refused arguments, credentials or a refusal by the server); 2 a wrong option,
argument or input file, nothing was sent; 75 the call failed in a way that
trying again can cure (the server unreachable or not answering in time,
resources busy). On failure standard error gives the result code, its name
and the session's last error text.)";

}  // namespace

int main(int argc, char **argv) {
    // Declared before app because the options added below hold references into it and write there
    // during the parse; it has to outlive them.
    zebcli::Options o;
    CLI::App app("zeb: authorization codes, licences, lock selectors and counts from the licence server", "zeb");
    app.footer(kFooter);
    app.require_subcommand(1);
    // Global options may also follow the subcommand, as in `zeb list CUST --json`: what the
    // subcommand does not know is offered to its parent. Subcommands copy this setting when they
    // are created, so it has to come before the add_subcommand calls.
    app.fallthrough();
    // An option takes this setting when it is added, and the default shown is the variable's value
    // at that moment: --timeout shows 2, from Options. Set later, it would miss the options
    // already added.
    app.option_defaults()->always_capture_default();  // show the defaults in --help

    // The command line wins over the environment, and the environment over the initial value: with
    // ZEB_SERVER=a, `--server b` gives b, and with neither the server is localhost.
    app.add_option("--server", o.connection.server, "server host name or dotted IPv4 address")
        ->envname("ZEB_SERVER");
    app.add_option("--user", o.connection.user, "user name on the server")->envname("ZEB_USER");
    app.add_option("--authn-type", o.connection.authnType, "authentication type");
    app.add_option("--lang", o.connection.language, "language of the session (empty or en-US)");
    app.add_flag("--json", o.json, "print one JSON document instead of text");

    auto addComment = [&](CLI::App *sub) {
        sub->add_option("--comment", o.comment, "comment for the server's log (at most 64 characters)");
        // The function given to each() runs on the value during the parse, so `--customer ""`
        // leaves customer empty but sets hasCustomer. The text alone could not show that the
        // option was there.
        sub->add_option("--customer", o.customer, "customer reference (at most 256 bytes)")
            ->each([&](const std::string &) { o.hasCustomer = true; });
    };

    CLI::App *authorize = app.add_subcommand("authorize", "ask for an authorization code for a group of templates");
    authorize->add_option("templates", o.templatesFile, "JSON file: an array of 1 to 40 templates")
        ->required()->check(CLI::ExistingFile);
    authorize->add_option("--group", o.group, "template group name (1 to 51 characters)")->required();
    authorize->add_option("--start", o.start, "activation start YYYY-MM-DD (default today)");
    authorize->add_option("--duration", o.duration, "activation window in days")->required()
        ->check(CLI::Range(1, 65535));
    authorize->add_option("--count", o.count, "number of activations")->required()->check(CLI::Range(1, 65535));
    authorize->add_option("--protection-type", o.protectionType, "protection type passed to the server");
    addComment(authorize);

    CLI::App *list = app.add_subcommand("list", "list a customer's authorization codes");
    list->add_option("customer", o.customer, "customer reference")->required();
    list->add_option("--index", o.index, "first code to list");
    list->add_option("--count", o.listCount, "codes to list, at most 20")->check(CLI::Range(0, 20));

    CLI::App *generate = app.add_subcommand("generate", "generate licences for an authorization code");
    generate->add_option("code", o.authCode, "authorization code")->required();
    // One value for each flag: `--server-lock A --server-lock B` gives two entries in that order,
    // and a bare word after A is not taken as another lock code. The client locks and sites work
    // the same way.
    generate->add_option("--server-lock", o.serverLocks, "server lock code CRIT:CODE (up to 11)")
        ->allow_extra_args(false);
    generate->add_option("--client-lock", o.clientLocks, "client lock code CRIT:CODE (up to 7)")
        ->allow_extra_args(false);
    generate->add_option("--site", o.sites, "site licence entry (up to 7, at most 16 characters)")
        ->allow_extra_args(false);
    generate->add_option("--max", o.maxLicenses, "most licences to take")->check(CLI::Range(1, 40));
    addComment(generate);

    CLI::App *selector = app.add_subcommand("lock-selector", "ask which lock codes an authorization code needs");
    selector->add_option("code", o.authCode, "authorization code")->required();

    CLI::App *licenseCount = app.add_subcommand("license-count", "count licences in all and of a template group");
    licenseCount->add_option("group", o.group, "template group name")->required();

    CLI::App *activations = app.add_subcommand("activation-count", "count an authorization code's activations");
    activations->add_option("code", o.authCode, "authorization code")->required();

    CLI::App *attributes = app.add_subcommand("attributes", "list the licence attributes with their types and limits");

    CLI::App *templates = app.add_subcommand("templates", "show a template file as the library reads it back (no server)");
    templates->add_option("templates", o.templatesFile, "JSON file: an array of 1 to 40 templates")
        ->required()->check(CLI::ExistingFile);

    CLI::App *config = app.add_subcommand("config", "the library's settings file zebconfig.xml");
    // `zeb config` alone is a usage error, which is why the dispatch below needs to test only
    // init.
    config->require_subcommand(1);
    CLI::App *init = config->add_subcommand("init", "write zebconfig.xml in the current folder");
    init->add_option("--port", o.port, "server port")->required()->check(CLI::Range(1, 65535));
    init->add_option("--timeout", o.timeout, "answer time-out in minutes")->check(CLI::Range(1, 1000000));
    init->add_option("--trace", o.trace, "trace: 0 off, 1 standard error, 2 the file zebtrace.log")
        ->check(CLI::Range(0, 2));
    init->add_flag("--force", o.force, "replace an existing file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help requests arrive as exceptions derived from ParseError, so their handlers must stand
        // before that one, or `zeb --help` would end with status 2. Here exit() prints the help
        // and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Prints the message; the status CLI11 returns for it is dropped in favour of kExitUsage,
        // the one the footer promises.
        app.exit(e);
        // With --json a usage error is a JSON document too, however far the
        // parse came before it.
        bool json = o.json;
        // CLI11 stores values only after it has read all the arguments, so an error on the way
        // leaves o.json false although --json was given. The string_view makes this a comparison
        // of characters, not of pointers.
        for (int i = 1; i < argc && !json; ++i) json = std::string_view(argv[i]) == "--json";
        if (json) std::cout << zebcli::dump({{"error", {{"usage", e.what()}}}}) << '\n';
        return zebcli::kExitUsage;
    }

    // Exactly one subcommand has been parsed by now, and the result of its function becomes the
    // exit status of the process.
    if (authorize->parsed()) return zebcli::runAuthorize(o);
    if (list->parsed()) return zebcli::runList(o);
    if (generate->parsed()) return zebcli::runGenerate(o);
    if (selector->parsed()) return zebcli::runLockSelector(o);
    if (licenseCount->parsed()) return zebcli::runLicenseCount(o);
    if (activations->parsed()) return zebcli::runActivationCount(o);
    if (attributes->parsed()) return zebcli::runAttributes(o);
    if (templates->parsed()) return zebcli::runTemplates(o);
    if (init->parsed()) return zebcli::runConfigInit(o);
    return zebcli::kExitUsage;
}
