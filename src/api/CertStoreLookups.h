// The lookups behind "@certstore://<id>" references: the crypto module calls
// them (installed by initGlobals) to read an element of the process
// certificate store. Any thread; they take the store's lock like any other
// store operation. False, `out` emptied, when the globals do not exist or
// the store has no element `id`.
#pragma once

#include <string>

// The element's certificate PEM text.
bool certStoreCertificateLookup(const char* id, std::string& out);

// The element's private key PEM text (empty, with true, when it has none).
bool certStorePrivateKeyLookup(const char* id, std::string& out);
