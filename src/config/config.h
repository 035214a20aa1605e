// The configuration file zebconfig.xml.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dwipapi32w.h"
#include "xml/reader.h"

#define ZEB_DEFAULT_PORT 5094
#define ZEB_CONFIG_FILE "zebconfig.xml"

struct LibraryConfig {
    int32_t protocol;
    int32_t port;
    int32_t timeoutMinutes;
    int32_t traceLevel;
};

ResultCode wZEBReadConfigFile(const char *fileName, LibraryConfig *config);
void wZEBFillDefaultConfiguration(LibraryConfig *config);
int wZEBValidateAndFillConfiguration(const XmlElement *elements, int count,
                                     LibraryConfig *config);
// Mode "r" opens only a file that another user cannot control (see
// zebOpenTrustedRead); other modes open as fopen does.
FILE *wZEBOpenFile(const char *name, const char *mode);
ResultCode wZEBCloseFile(FILE *file);
ResultCode wZEBReadFile(FILE *file, char *buffer, int capacity, int *count);
void wZEBBlankControlChars(char *text);
