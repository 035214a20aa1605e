/* For scripts/check-abi only: one exported function that takes what the
 * library's exports cannot show abidw. The LockInfo layouts are passed to
 * KVDOzebRequestLicenseGeneration through a void pointer, and the result
 * codes and attribute identifiers are enumerations whose values the
 * interface fixes; this function reaches all of them, so that the records
 * baseline holds their layout and values. Built from the public header alone. */
#include <dwipapi32w.h>

void zebAbiRecords(LockInfo *numeric, LockInfoText *text, enum ZebResultCode code, enum ZebAttributeId attribute);

void zebAbiRecords(LockInfo *numeric, LockInfoText *text, enum ZebResultCode code, enum ZebAttributeId attribute) {
    (void)numeric;
    (void)text;
    (void)code;
    (void)attribute;
}
