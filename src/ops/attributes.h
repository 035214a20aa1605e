// The licence attribute set: a caller's LicenseAttributes record cleared,
// filled and read one attribute at a time, and each set attribute rendered
// as the element of its template in the authorization request. Needs no
// session, takes no lock and traces nothing.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

// Buffers of wZEBFormTemplateField: the element name and the value text,
// each size counting the terminator.
#define ZEB_FIELD_NAME_SIZE 65
#define ZEB_FIELD_TEXT_SIZE 1025
// Writer size of the SecretInfo fragment built in the text buffer.
#define ZEB_FIELD_TEXT_WRITER_SIZE 1024

ResultCode vZEBInitLicenseAttributes(LicenseAttributes *attributes);
// Raises the identifier's flag before the value is checked: a refused value
// still leaves the attribute marked to be sent.
ResultCode vZEBSetLicenseAttribute(LicenseAttributes *attributes, const int32_t *attributeId,
                                   const LicenseAttributeValue *value);
// Renders one attribute whether or not its flag is raised; value->index
// selects the Secret slot.
ResultCode vZEBGetLicenseAttribute(const LicenseAttributes *attributes,
                                   const int32_t *attributeId, LicenseAttributeValue *value);

// Element name of an identifier (0 to 40), or null outside that range.
const char *wZEBTemplateFieldName(int32_t attributeId);

// Writes the identifier's element name into name (ZEB_FIELD_NAME_SIZE bytes)
// and its value text into text (ZEB_FIELD_TEXT_SIZE bytes): decimal for the
// ints, the stored text for the vendor texts, "0x%x:0x%x:%d" for the local
// request lock criteria, "%d/%d/%d" (month/day/year) for the dates, and for
// SecretInfo a plain XML fragment <Secrets><Secret>base64</Secret>...
// </Secrets>. Writes nothing and returns ZEB_INVALID_PARAMETER for a null
// argument or an identifier outside 0 to 40; ZEB_NO_MEMORY or
// ZEB_BUFFER_TOO_SMALL when the SecretInfo fragment cannot be built.
ResultCode wZEBFormTemplateField(const LicenseAttributes *attributes, int32_t attributeId,
                                 char *name, char *text);

// Date text "month/day/year" ('/' or '\' separators, runs and outer ones
// ignored; month and day of one or two digits, a four-digit year of at
// least 1; at most 12 characters). Splits text in place. Each number is
// stored as soon as its digits pass, before its range is tested.
// ZEB_SUCCESS or ZEB_INVALID_DATE.
ResultCode wZEBParseDate(char *text, int32_t *month, int32_t *day, int32_t *year);

// Local request lock criteria "mask1:mask2:count", each decimal or 0x-hex;
// the second mask loses the bits of the first; fields of missing tokens
// keep their values, tokens after the third are ignored. Splits text in
// place. A mask outside 0 to 0x7FF is refused after it has been stored.
// ZEB_SUCCESS or ZEB_INVALID_LOCAL_LOCK_CRIT.
ResultCode wZEBParseLocalLockCrit(char *text, int32_t *firstMask, int32_t *secondMask,
                                  int32_t *count);
