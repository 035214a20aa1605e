"""Python client of the licence-generation server, over libdwipapi32w.so.

    import datetime
    import dwipapi32w as zeb

    with zeb.Session("licence.example", "alice", "s3cret!") as s:
        pro = zeb.Template("Pro", LockMode=1, NumOfKeys=5)
        code = s.authorize("Group1", [pro],
                           zeb.Activation(datetime.date(2030, 1, 1), duration=30, count=3))
        licences = s.generate(code, server_locks=[zeb.Lock(0x1, 0x1F)])

Texts are passed to the library as UTF-8; a text that does not fit its field
raises InvalidArgument before any call. Failures raise Error or one of its
families (ServerError, ConnectionFailed, ServerTimeout, InvalidArgument,
Busy). The library holds one session per process, used by one thread at a
time.

The shared library is found through the environment variable
DWIPAPI32W_LIBRARY (a path), else beside this package, else through the
system's loader.
"""

from ._attributes import ATTRIBUTES, Attribute, AttributeValue, Kind, LockCriteria, Template
from ._errors import (Busy, ConnectionFailed, Error, InvalidArgument, LayoutMismatch,
                      LibraryError, ResultCode, ServerError, ServerTimeout, code_message,
                      code_name, is_retryable)
from ._library import LIBRARY_VARIABLE, library
from ._session import (Activation, AuthorizationPage, LicenceCount, Licence, Lock,
                       LockSelector, Session)
from ._texts import ENCODING

__version__ = "3.1.1"

__all__ = [
    "ATTRIBUTES", "Activation", "Attribute", "AttributeValue", "AuthorizationPage", "Busy",
    "ConnectionFailed", "ENCODING", "Error", "InvalidArgument", "Kind", "LIBRARY_VARIABLE",
    "LayoutMismatch", "LibraryError", "LicenceCount", "Licence", "Lock", "LockCriteria",
    "LockSelector", "ResultCode", "ServerError", "ServerTimeout", "Session", "Template",
    "code_message", "code_name", "is_retryable", "library",
]
