/*
 * Carries out the commands of the tool, each returning the exit status its Report gives. Options
 * and input files are checked first, so mistakes there are reported before a password is read or a
 * session opened. Commands that need the server pass their work to withSession, which opens the
 * session through connect and keeps it for the length of that work. Results are built twice, as
 * text for people, with outside strings passed through printable, and as JSON with the values
 * unchanged.
 */
#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "arguments.h"
#include "template_file.h"
#include "terminal.h"

namespace zebcli {

namespace {

using nlohmann::json;

std::string hex(int32_t value) {
    char text[16];
    // The cast shows a negative value by its bits: -1 prints as 0xffffffff.
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// Opens the session of a command, or reports why there is none.
std::optional<zeb::Session> connect(const Options &o, const Report &report, int &status) {
    // Each return without a session sets status first, and the caller passes it on as the exit
    // status.
    if (o.connection.user.empty()) {
        status = report.usage("--user NAME (or ZEB_USER) is needed");
        return std::nullopt;
    }
    std::optional<std::string> password = readPassword(o.connection.user);
    if (!password) {
        status = report.usage("no password: set ZEB_PASSWORD or run on a terminal");
        return std::nullopt;
    }
    zeb::Credentials who{o.connection.authnType, o.connection.user, std::move(*password)};
    wipe(*password);
    auto session = zeb::Session::open(o.connection.server, who, o.connection.language);
    // Done before the result is looked at, so success and failure both pass through it.
    wipe(who.password);
    if (!session) {
        // An open has no session whose last error text could say more.
        zeb::Failure failure = session.error();
        // A failure that brings its own message is reported as it is; only an empty one gets this
        // text, and its code is kept.
        if (failure.message().empty()) {
            std::string text = "no session with " + o.connection.server + " as " + o.connection.user;
            // string_view makes this a comparison of the characters. The trace hint is added only
            // for this kind of failure.
            bool fromServer = std::string_view(failure.name()) == "server error";
            if (fromServer) text += " (trace 1 in zebconfig.xml shows the server's reason)";
            failure = zeb::Failure(failure.code(), text);
        }
        status = report.failure(failure);
        return std::nullopt;
    }
    return std::move(session.value());
}

// Runs body on a new session; body returns the command's status.
template <class F>
int withSession(const Options &o, const Report &report, F &&body) {
    // Only a starting value: connect overwrites it whenever it returns no session.
    int status = kExitFailed;
    std::optional<zeb::Session> session = connect(o, report, status);
    if (!session) return status;
    // The session is a local of this function, so it outlives the call and the body can report its
    // results while it is open.
    return body(*session);
}

std::optional<zeb::LockCodes> lockCodes(const Options &o, const Report &report, int &status) {
    zeb::LockCodes codes;
    // The pairs hold pointers, so one loop fills both lists of codes in place and the options are
    // not copied.
    for (auto [list, to] : {std::pair{&o.serverLocks, &codes.server}, std::pair{&o.clientLocks, &codes.client}}) {
        for (const std::string &text : *list) {
            auto code = parseLockOption(text);
            if (!code) {
                // The first bad code ends the command, and the message quotes it as it was typed.
                status = report.usage("\"" + text + "\" is no CRIT:CODE lock code (criteria decimal or 0x hexadecimal)");
                return std::nullopt;
            }
            to->push_back(std::move(*code));
        }
    }
    codes.sites = o.sites;
    return codes;
}

}  // namespace

int runAuthorize(const Options &o) {
    Report report("authorize", o.json);
    // The start date is today in local time unless --start names another day.
    Date start = today();
    if (!o.start.empty()) {
        auto date = parseIsoDate(o.start);
        if (!date) return report.usage("--start takes a date YYYY-MM-DD");
        start = *date;
    }
    // Loaded before the session, so a bad template file is reported without asking for a password.
    LoadedGroup loaded = templatesFromFile(o.group, o.templatesFile);
    if (!loaded.group) return report.usage(loaded.error);
    return withSession(o, report, [&](zeb::Session &session) {
        zeb::RequestOptions options{o.comment, std::nullopt, o.protectionType};
        // Without the flag the customer stays nullopt, so a customer given as empty text still
        // differs from none given.
        if (o.hasCustomer) options.customer = o.customer;
        // The terms are filled by position: day, month, year, duration, count. Swapping two of
        // them would still compile.
        auto code = session.requestAuthorization(*loaded.group, {start.day, start.month, start.year, o.duration, o.count},
                                                 options);
        if (!code) return report.failure(code.error());
        json doc = {{"authorizationCode", code.value()}, {"group", o.group}, {"templates", loaded.group->count()}};
        return report.success(doc, "authorization code: " + printable(code.value()) + "\n");
    });
}

int runList(const Options &o) {
    Report report("list", o.json);
    return withSession(o, report, [&](zeb::Session &session) {
        auto page = session.authorizationList(o.customer, o.index, o.listCount);
        if (!page) return report.failure(page.error());
        std::ostringstream text;
        // The first number is what this call returned, the second the total reported with it: 10
        // codes out of 40 read "10 of 40". With no codes the line ends without a colon, as no list
        // follows.
        text << page->codes.size() << " of " << page->total << " authorization codes of " << printable(o.customer)
             << (page->codes.empty() ? "\n" : ":\n");
        for (const std::string &code : page->codes) text << "  " << printable(code) << '\n';
        json doc = {{"customer", o.customer}, {"index", o.index}, {"total", page->total}, {"codes", page->codes}};
        return report.success(doc, text.str());
    });
}

int runGenerate(const Options &o) {
    Report report("generate", o.json);
    // lockCodes sets this again when it refuses a code, so the starting value is not what the user
    // sees.
    int status = kExitUsage;
    std::optional<zeb::LockCodes> codes = lockCodes(o, report, status);
    if (!codes) return status;
    return withSession(o, report, [&](zeb::Session &session) {
        // The protection type is fixed at 0 here, while runAuthorize takes it from the options.
        zeb::RequestOptions options{o.comment, std::nullopt, 0};
        if (o.hasCustomer) options.customer = o.customer;
        auto licenses = session.generateLicenses(o.authCode, *codes, options, o.maxLicenses);
        if (!licenses) return report.failure(licenses.error());
        std::ostringstream text;
        // Made an array from the start, so no licences give [] in the JSON and not null.
        json list = json::array();
        text << licenses->size() << (licenses->size() == 1 ? " licence" : " licences") << ":\n";
        for (const zeb::License &license : licenses.value()) {
            text << "  " << printable(license.templateName) << ": " << printable(license.text) << '\n';
            list.push_back({{"template", license.templateName}, {"license", license.text}});
        }
        return report.success({{"authorizationCode", o.authCode}, {"licenses", list}}, text.str());
    });
}

int runLockSelector(const Options &o) {
    Report report("lock-selector", o.json);
    return withSession(o, report, [&](zeb::Session &session) {
        auto s = session.lockSelector(o.authCode);
        if (!s) return report.failure(s.error());
        std::ostringstream text;
        // The criteria are sets of bits, hence hexadecimal in the text. The JSON carries them as
        // plain numbers, so 0x10 appears there as 16.
        text << "server locks: " << s->serverLocks << " (required criteria " << hex(s->serverRequired)
             << ", floating " << hex(s->serverFloat) << ", minimum " << s->serverMin << ")\n"
             << "client locks: " << s->clientLocks << " (required criteria " << hex(s->clientRequired)
             << ", floating " << hex(s->clientFloat) << ", minimum " << s->clientMin << ")\n"
             << "subnets: " << s->subnets << '\n';
        json doc = {{"authorizationCode", o.authCode},
                    {"server", {{"locks", s->serverLocks}, {"required", s->serverRequired},
                                {"float", s->serverFloat}, {"min", s->serverMin}}},
                    {"client", {{"locks", s->clientLocks}, {"required", s->clientRequired},
                                {"float", s->clientFloat}, {"min", s->clientMin}}},
                    {"subnets", s->subnets}};
        return report.success(doc, text.str());
    });
}

int runLicenseCount(const Options &o) {
    Report report("license-count", o.json);
    return withSession(o, report, [&](zeb::Session &session) {
        auto count = session.licenseCount(o.group);
        if (!count) return report.failure(count.error());
        std::ostringstream text;
        text << "licences: " << count->total << " in all, " << count->group << " of group " << printable(o.group)
             << '\n';
        // Both counts come from the one call above.
        return report.success({{"group", o.group}, {"total", count->total}, {"inGroup", count->group}}, text.str());
    });
}

int runActivationCount(const Options &o) {
    Report report("activation-count", o.json);
    return withSession(o, report, [&](zeb::Session &session) {
        auto count = session.activationCount(o.authCode);
        if (!count) return report.failure(count.error());
        return report.success({{"authorizationCode", o.authCode}, {"activations", count.value()}},
                              "activations: " + std::to_string(count.value()) + "\n");
    });
}

int runAttributes(const Options &o) {
    Report report("attributes", o.json);
    std::ostringstream text;
    json list = json::array();
    // Heading and rows share this buffer and the same column widths, so a width changed in one
    // format must change in the other. snprintf cuts a row at 199 characters; the JSON entry is
    // built from the table itself and is not cut.
    char line[200];
    std::snprintf(line, sizeof line, "%-3s %-18s %-14s %s\n", "id", "element", "type", "limits");
    text << line;
    for (const zeb::AttributeInfo &a : zeb::kAttributes) {
        std::snprintf(line, sizeof line, "%-3d %-18s %-14s %s\n", a.id, a.name, zeb::kindName(a.kind), a.limits);
        text << line;
        list.push_back({{"id", a.id}, {"name", a.name}, {"type", zeb::kindName(a.kind)}, {"limits", a.limits}});
    }
    return report.success(list, text.str());
}

int runTemplates(const Options &o) {
    Report report("templates", o.json);
    // No group is named on this command, so a fixed name is passed; the output shows only the
    // templates.
    LoadedGroup loaded = templatesFromFile("templates", o.templatesFile);
    if (!loaded.group) return report.usage(loaded.error);
    std::ostringstream text;
    json list = json::array();
    const ::TemplateGroup &group = loaded.group->record();
    for (int32_t t = 0; t < group.templateCount; ++t) {
        const LicenseAttributes &record = group.templates[t];
        json attributes = json::object();
        text << printable(record.templateName) << '\n';
        for (const zeb::AttributeInfo &a : zeb::kAttributes) {
            // setFlags is indexed by the attribute's id, not by its place in kAttributes.
            // Attributes whose flag is not 1 are left out of both outputs.
            if (record.setFlags[a.id] != 1) continue;
            if (a.kind == zeb::AttributeKind::Secret) {
                // Counts filled slots up to the first empty one, so three secrets followed by an
                // empty slot give 3. The bound is tested first, which keeps the index inside the
                // array when every slot is filled.
                int slots = 0;
                while (slots < ZEB_MAX_SECRETS && record.secrets[slots][0] != '\0') ++slots;
                attributes[a.name] = {{"secrets", slots}};
                text << "  " << a.name << ": " << slots << (slots == 1 ? " secret" : " secrets") << ", not shown\n";
                // Skips the reading below, so only the number of secrets reaches the text and the
                // JSON.
                continue;
            }
            // Read back through the library, as the request will carry it.
            auto value = zeb::readAttribute(record, a.id);
            // One unreadable attribute fails the whole command. Nothing has been printed by then,
            // as the output is only collected until the end.
            if (!value) return report.failure(value.error());
            // get_if gives null when the value is not a number; the other branch then takes it as
            // a string, and std::get would throw for anything else.
            if (const int32_t *number = std::get_if<int32_t>(&value.value())) {
                attributes[a.name] = *number;
                text << "  " << a.name << ": " << *number << '\n';
            } else {
                const std::string &textValue = std::get<std::string>(value.value());
                attributes[a.name] = textValue;
                text << "  " << a.name << ": " << printable(textValue) << '\n';
            }
        }
        list.push_back({{"name", record.templateName}, {"attributes", attributes}});
    }
    return report.success(list, text.str());
}

int runConfigInit(const Options &o) {
    Report report("config init", o.json);
    // A relative name, so the file lands in the current folder.
    const char *const file = "zebconfig.xml";
    // Only numbers are inserted, so nothing needs escaping in the XML.
    std::string xml = "<configuration version=\"1\"><protocol>TCP</protocol><port>" + std::to_string(o.port) +
                      "</port><timeout>" + std::to_string(o.timeout) + "</timeout><trace>" +
                      std::to_string(o.trace) + "</trace></configuration>\n";
    // O_EXCL with O_CREAT makes the test for an existing file and its creation one step, so a file
    // that appears in between is not overwritten. With --force the old content is cut off instead.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.force ? O_TRUNC : O_EXCL);
    int fd = ::open(file, flags, 0644);
    if (fd < 0) {
        // Only the O_EXCL case gives EEXIST. It is reported as a usage error because an option
        // resolves it, other errors as failures with the system's text.
        if (errno == EEXIST) return report.usage(std::string(file) + " exists; --force replaces it");
        return report.failure(zeb::Failure(ZEB_FAILED, std::string(file) + ": " + std::strerror(errno)));
    }
    // A short write counts as a failure too, since it would leave incomplete XML.
    bool written = ::write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    // close can report an error that write did not, so its result counts before success is
    // announced.
    if (::close(fd) != 0) written = false;
    if (!written) return report.failure(zeb::Failure(ZEB_FAILED, std::string(file) + ": could not be written"));
    std::ostringstream text;
    text << "wrote " << file << ": port " << o.port << ", timeout " << o.timeout << " minutes, trace "
         << (o.trace == 0 ? "off" : o.trace == 1 ? "to standard error" : "to zebtrace.log") << '\n';
    return report.success({{"file", file}, {"port", o.port}, {"timeout", o.timeout}, {"trace", o.trace}}, text.str());
}

}  // namespace zebcli
