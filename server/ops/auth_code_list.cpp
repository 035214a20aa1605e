// Authorization list: a customer's codes from the index on (0: from the
// first), at most as many as asked and at most twenty, with the customer's
// total. A request with GetFlag 0 (count 0) gets the total only.
#include <algorithm>

#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

// Four different names are looked up below and there must be four children, so each appears
// exactly once and an unknown or repeated element is refused. CusRef, optional in an authorization
// request, is required here.
int parseAuthCodeListRequest(const std::string &body, AuthCodeListRequest *out) {
    XmlNode root;
    if (!parseXml(body, &root) || root.name != "ReqAuthorizationList" || root.children.size() != 4)
        return kMalformedRequest;
    std::string flag, index, total;
    AuthCodeListRequest r;
    if (!decodedChild(root, "GetFlag", &flag) || !decodedChild(root, "AuthorizationIndex", &index) ||
        !decodedChild(root, "CusRef", &r.customerRef) || !decodedChild(root, "AuthCodeTotal", &total))
        return kMalformedRequest;
    int64_t f, i, n;
    if (!decimal(flag, 0, 1, &f) || !decimal(index, 0, INT32_MAX, &i) || !decimal(total, 0, 20, &n) ||
        r.customerRef.size() > 256 || r.customerRef.find('\0') != std::string::npos)
        return kInvalidListRequest;
    r.get = f == 1;
    r.index = static_cast<int>(i);
    r.count = static_cast<int>(n);
    *out = std::move(r);
    return 0;
}

Answer handleAuthCodeList(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespAuthCodeList";
    AuthCodeListRequest request;
    if (int refusal = parseAuthCodeListRequest(body, &request)) return refuse(kRoot, refusal);
    std::vector<std::string> codes;
    int64_t total = 0;
    // With GetFlag 0 the store is asked for zero codes, whatever count was sent. The parser
    // already limits the count to 20; the min keeps that bound for this call on its own.
    const int max = request.get ? std::min(request.count, 20) : 0;
    Status st = ctx.store->listAuthorizations(request.customerRef, request.index, max, &codes, &total);
    if (!st.ok()) return refuse(kRoot, refusalFor(st));
    Answer a;
    // Without codes the answer has no AuthCode element, but AuthCodeTotal is still written, capped
    // to a signed 32-bit integer.
    a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode>";
    for (const std::string &code : codes) a.body += "<AuthCode>" + code + "</AuthCode>";
    a.body += "<AuthCodeTotal>" + std::to_string(std::min<int64_t>(total, INT32_MAX)) +
              "</AuthCodeTotal></" + std::string(kRoot) + ">";
    return a;
}

}  // namespace zebsrv
