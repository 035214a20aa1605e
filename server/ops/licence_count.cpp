// Licence count: licences made in all, and those of the named group.
#include <algorithm>

#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

// A body of the wrong shape and a readable but unusable name get different refusals. The limit of
// 100 counts bytes after base64 decoding, not characters.
int parseLicenceCountRequest(const std::string &body, std::string *group) {
    XmlNode root;
    if (!parseXml(body, &root) || root.name != "ReqLicCount" || root.children.size() != 1 ||
        !decodedChild(root, "TGroup", group))
        return kMalformedRequest;
    if (group->empty() || group->size() > 100 || group->find('\0') != std::string::npos)
        return kInvalidGroupName;
    return 0;
}

// Both counts are capped at the largest 32-bit signed value, so a total of 3000000000 is reported
// as 2147483647. The cap affects only the answer, and errorCode keeps its default 0 for success.
Answer handleLicenceCount(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespLicCount";
    std::string group;
    if (int refusal = parseLicenceCountRequest(body, &group)) return refuse(kRoot, refusal);
    int64_t total = 0, inGroup = 0;
    Status st = ctx.store->licenceCounts(group, &total, &inGroup);
    if (!st.ok()) return refuse(kRoot, refusalFor(st));
    Answer a;
    a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode><TotalCount>" +
             std::to_string(std::min<int64_t>(total, INT32_MAX)) + "</TotalCount><GroupCount>" +
             std::to_string(std::min<int64_t>(inGroup, INT32_MAX)) + "</GroupCount></" + kRoot + ">";
    return a;
}

}  // namespace zebsrv
