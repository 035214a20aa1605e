// Answer bodies of a well-behaved server for the query operations, shared by
// the tests that run whole sessions against the scripted peer and check the
// values that reach the caller: a lock selector of 1 server lock (criteria
// 0x1f, floating 6, minimum 10), 3 client locks (3, 2, 1) and 2 subnets; a
// licence count of 12 in all and 3 in the group; 5 activations; and the
// refusal that answers anything else.
#pragma once

#include <string>

namespace zebtest {

inline const std::string kLockSelectorAnswer =
    "<RespLockSel><ErrorCode>0</ErrorCode><NumSubnets>2</NumSubnets>"
    "<NumSrvLocks>1</NumSrvLocks><SrvLockSel Reqd=\"0x1f\" Float=\"6\" "
    "Min=\"10\"></SrvLockSel><NumClLocks>3</NumClLocks><ClientLockSel "
    "Reqd=\"3\" Float=\"2\" Min=\"1\"></ClientLockSel></RespLockSel>";
inline const std::string kLicenseCountAnswer =
    "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount>"
    "<GroupCount>3</GroupCount></RespLicCount>";
inline const std::string kActivationCountAnswer =
    "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount>"
    "</RespActivation>";
inline const std::string kOtherErrorAnswer = "<OtherError><ErrorCode>1</ErrorCode></OtherError>";

// The answer to a query operation (6, 10, 12), else the refusal.
inline std::string queryAnswer(int opCode) {
    switch (opCode) {
    case 6: return kLockSelectorAnswer;
    case 10: return kLicenseCountAnswer;
    case 12: return kActivationCountAnswer;
    default: return kOtherErrorAnswer;
    }
}

}  // namespace zebtest
