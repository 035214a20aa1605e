// Session open (the salted handshake) and close, with the opening request's
// former and parser and the local facts the request carries.
#pragma once

#include <cstdint>

#include "core/session_table.h"
#include "dwipapi32w.h"

// What the opening request carries; every field is a terminated text.
struct OpenSessionRequest {
    char UserID[ZEB_USER_ID_UTF8_SIZE];  // user identifier U in UTF-8
    char AuthnType[65];     // the caller's authentication type, unchanged
    char Salt1[30];         // client salt S1, base64
    char Hash[30];          // client proof, base64
    char ClientIPAddr[33];  // dotted address of this host
    char SysUserName[129];  // the user the process runs as, UTF-8
};

// Empties the session table, reads zebconfig.xml, checks the arguments,
// runs the handshake and lists the new session. *handle is written only on
// success. Failures are traced (there is no session to record them on).
ResultCode vZEBOpenSession(const char *serverName, int32_t serverNameLength,
                           const UserCredentials *credentials, const char *lang,
                           int32_t languageLength, SessionHandle *handle,
                           int32_t reserved);
// Sends the close request without awaiting an answer, closes the
// connection and removes the session. ZEB_SUCCESS also when the request
// could not be sent.
ResultCode vZEBCloseSession(SessionHandle handle);

// Writes ReqOpenSession into out (outSize bytes, terminator included).
// ZEB_BUFFER_TOO_SMALL when the body and its terminator do not fit.
ResultCode wZEBFormOpenSessionReqData(const OpenSessionRequest *request, char *out,
                                      int outSize);
// Reads RespOpenSession / OtherError (its first 980 characters, first five
// elements). message holds at least 512 bytes, salt and hash at least 29.
ResultCode wZEBParseOpenSessionResp(const char *body, int32_t *serverError,
                                    char *message, int messageSize, char *salt,
                                    int saltSize, char *hash, int hashSize);

ResultCode wZEBGetSystemUserName(char *buffer, int size);
ResultCode wZEBGetSystemUserNameUtf8(char *buffer, int size);
// Dotted IPv4 address of this host (size at least 16): the address of the
// host name, else the first non-loopback interface address, else 127.0.0.1.
ResultCode wZEBGetLocalAddress(char *buffer, int size);
// The stand-in for a host name without an address: the first non-loopback
// IPv4 address of the interfaces, else 127.0.0.1 (size at least 16).
ResultCode wZEBGetInterfaceAddress(char *buffer, int size);

// The handshake's derivations. password is the credentials' field: at most
// its first 128 bytes are used. P, S1 and S2 are terminated texts.
// P: base64 of SHA-1 of the password (28 characters and a terminator).
ResultCode wZEBPasswordDigestText(const char *password, char *out, int outSize);
// Client proof: base64 of SHA-1 of U, P and S1 concatenated.
ResultCode wZEBClientProof(const char *userId, const char *passwordDigest,
                           const char *salt1, char *out, int outSize);
// Session key: the first 16 bytes of SHA-1 of U, P, S1 and S2 concatenated.
ResultCode wZEBDeriveSessionKey(const char *userId, const char *passwordDigest,
                                const char *salt1, const char *salt2,
                                unsigned char key[16]);
