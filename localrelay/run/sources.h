// Choosing the source that serves an operation: the first, in the order given, whose catalog loads.
#ifndef LOCALRELAY_SOURCES_H
#define LOCALRELAY_SOURCES_H

#include "catalog/catalog.h"
#include "catalog/signature.h"
#include "run/options.h"
#include "run/runlog.h"
#include "transfer/transfer.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace localrelay {

// A catalog's text known to parse, not parsed yet: in `text`, or (with `text` empty) in the kept
// record `record` of the repository's root from `textAt` on, unread.
struct Unparsed {
    std::string text;
    std::string record;
    size_t textAt = 0;
};

struct LoadedSource {
    std::string address;
    TransferSettings settings;  // the context's limits with this source's proxy
    Catalog catalog;            // empty while `unparsed` holds its text
    std::string catalogName;  // the file it came from: source.ini of a repository, else server.ini
    std::string textDigest;   // the SHA-256 of the catalog's text
    std::optional<Unparsed> unparsed;  // a catalog known to parse, not parsed yet (CatalogMemory)
};

// Parses a catalog that LoadSource left unparsed; kInvalidCatalog, naming it, if it does not. When
// its text was left in its kept record under `root` and is no longer as kept, sets `fetchAgain`:
// the caller loads the source again without CatalogMemory::parsedBefore, which fetches it whole.
ZOVRELAY_Status ParseLoaded(LoadedSource& source, int root, bool& fetchAgain);

// HTTP sources that answered source.ini with 404 (a vendor's server, not a repository of ours),
// kept in the repository's record `.vendor-sources` (lines "<day> <address>", days since 1970),
// so that a night asks them for server.ini alone. Each is asked for source.ini again a week after.
struct VendorSources {
    std::map<std::string, int64_t> since;  // address -> the day its source.ini was last missing
    bool changed = false;
    static constexpr const char* kRecordName = ".vendor-sources";
    static VendorSources Parse(const std::string& text);  // malformed lines are dropped
    std::string Format() const;
    bool Remembered(const std::string& address, int64_t today) const;
};
int64_t Today();

// Takes the user info out of a "scheme://user:password@host/..." address into `user` and
// `password` (percent-decoded), so that the address the run names in its messages, events, report
// and records carries no credential; libcurl receives them as options. False when the address
// has none (paths are left alone).
bool TakeUserInfo(std::string& address, std::string& user, std::string& password);

// "proxy 127.0.0.1:3128", "SOCKS5 proxy [::1]:1080": a proxy as messages name it, without its
// credentials; empty when the settings use none.
std::string ProxyName(const ProxySettings& proxy);

// `object` and, when the transfer goes through a proxy, the proxy: "http://h/server.ini through
// proxy 127.0.0.1:3128".
std::string Through(const std::string& object, const TransferSettings& settings);

// The catalog each source answered last, kept in the repository's root as the hidden file
// ".catalog-<16 hex digits of the address's SHA-256>" with its validators: the next run asks for
// it conditionally, alone, and a 304 reuses the kept copy, so a night with nothing new costs one
// revalidated catalog. Every operation with sources uses what is kept; only a writer holding the
// lock (`keep`) keeps what it fetched.
// The same record holds the trust: with `trusted` keys for a source, its catalog is taken only
// with a signature one of them made (catalog/signature.h), at a generation no older than the last
// accepted from it, recorded in ".catalog-generations" (lines "<generation> <catalog address>",
// written by a writer holding the lock, only when a generation grew).
// A catalog whose text has the digest `parsedBefore` (a text that parsed on an earlier night) is
// left unparsed in LoadedSource::unparsed, and a kept copy answered 304 is not even read (unless
// the source's catalogs are signed): a night with nothing new needs only its digest.
struct CatalogMemory {
    int root = -1;
    bool keep = false;
    const TrustedKeys* trusted = nullptr;
    std::string parsedBefore;
};

// Sources with a null address are skipped. kInvalidArgument for a string that names no
// characters; otherwise, when no catalog loads, kInvalidCatalog if some source answered with a
// malformed one, else the first source's failure (the one the administrator looks at first),
// with its address and reason as the failure's detail. Each source tried goes into `log`.
// A source's catalog is its source.ini when it has one that parses (a repository written by this
// relay), otherwise its server.ini.
// Transfers go through `pool` when given; `served`, when given, receives the serving source's index.
// With `vendors`, a remembered vendor source is asked for its server.ini alone, and a source
// found to be one is remembered.
ZOVRELAY_Status LoadSource(const ZOVRELAY_Source* sources, size_t count, const Options& options, LoadedSource& loaded,
                           Pool* pool = nullptr, size_t* served = nullptr, RunLog* log = nullptr,
                           VendorSources* vendors = nullptr, const CatalogMemory* memory = nullptr);

// The sources after the serving one, for packages it cannot deliver: each catalog is loaded at
// most once, and only when a package first needs it.
class Alternates {
public:
    Alternates(const ZOVRELAY_Source* sources, size_t count, size_t served, const Options& options, Pool* pool)
        : sources_(sources), count_(count), next_(served + 1), options_(options), pool_(pool) {}
    // The first source after index `after` whose catalog lists `component` at the same version,
    // size and SHA-256, with the component as it lists it; false when none does.
    bool Find(const Component& component, size_t& after, const LoadedSource*& source, const Component*& listed);

private:
    struct Loaded {
        std::unique_ptr<LoadedSource> source;  // nullptr: it cannot serve
        std::map<std::pair<Identity, Version>, const Component*> index;
    };
    const ZOVRELAY_Source* sources_;
    size_t count_, next_;
    const Options& options_;
    Pool* pool_;
    std::map<size_t, Loaded> loaded_;
};

// Whether the sizes of the catalog's packages add up to at most 2^63 - 1 bytes, what a file and
// every sum the run makes of them can hold; false with `error` otherwise (such a catalog is
// refused as invalid).
bool TotalSizeFits(const Catalog& catalog, std::string& error);

// The serving source's catalog read again (from the same file): after a package's byte range no
// longer matched, the source's archives may have been replaced since it was first read.
std::optional<Catalog> ReloadCatalog(const LoadedSource& source);

}  // namespace localrelay

#endif
