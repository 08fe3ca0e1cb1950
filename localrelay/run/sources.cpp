#include "run/sources.h"
#include "base/failure.h"
#include "repository/repository.h"
#include "base/status.h"
#include "base/files.h"
#include "base/wide.h"
#include "transfer/package.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

namespace localrelay {
namespace {

bool Narrow(const wchar_t* text, std::string& bytes) {
    if (text == nullptr) {
        bytes.clear();
        return true;
    }
    std::optional<std::string> narrowed = NarrowWide(text);
    if (!narrowed) return false;
    bytes = std::move(*narrowed);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded, as libcurl decodes a URL's user info; a broken escape stays as written.
std::string Decoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            decoded += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

constexpr std::string_view kMemoryHeader = "zovrelay-catalog 1\n";

std::string Digest(const std::string& text) {
    Sha256 digest;
    digest.Update(text.data(), text.size());
    return digest.HexDigest();
}

std::string MemoryName(const std::string& address) { return ".catalog-" + Digest(address).substr(0, 16); }

struct Kept {
    std::string etag, modified, text, sha256;
    size_t textAt = 0;  // where the text begins in the record; with `text` empty, not read yet
};

// The kept copy of the catalog at `address`; nothing unless the record is whole, for this address,
// and its text still has the digest it was kept with. With `lazy`, a text whose digest is the
// one that parsed before (CatalogMemory::parsedBefore) is left where it lies: a night with nothing
// new needs only its digest, and ReadKeptText reads and checks it if the night needs more.
std::optional<Kept> Recall(const CatalogMemory* memory, const std::string& address, bool lazy) {
    if (memory == nullptr || memory->root < 0) return std::nullopt;
    const std::string name = MemoryName(address);
    std::optional<std::string> record;
    if (lazy && !memory->parsedBefore.empty()) {
        const FileDescriptor fd(OpenFileAt(memory->root, name));
        std::string head(kMemoryHeader.size() + address.size() + 1024, '\0');
        const ssize_t got = fd.get() < 0 ? -1 : ::pread(fd.get(), head.data(), head.size(), 0);
        if (got > 0) head.resize(size_t(got)), record = std::move(head);
    }
    lazy = record.has_value();
    if (!lazy) record = ReadWholeFileAt(memory->root, name, CatalogLimit() + 4096);
    if (!record || record->compare(0, kMemoryHeader.size(), kMemoryHeader) != 0) return std::nullopt;
    std::vector<std::string> fields;  // address, etag, modified, sha256
    size_t at = kMemoryHeader.size();
    for (const char* key : {"address ", "etag ", "modified ", "sha256 "}) {
        const size_t end = record->find('\n', at);
        const std::string_view line = std::string_view(*record).substr(at, end == std::string::npos ? 0 : end - at);
        if (end == std::string::npos || line.substr(0, std::strlen(key)) != key)
            return lazy ? Recall(memory, address, false) : std::nullopt;  // a head longer than read
        fields.emplace_back(line.substr(std::strlen(key)));
        at = end + 1;
    }
    if (fields[0] != address) return std::nullopt;
    if (lazy && fields[3] != memory->parsedBefore) return Recall(memory, address, false);
    if (lazy) return Kept{fields[1], fields[2], "", fields[3], at};
    record->erase(0, at);  // in place: a catalog of many megabytes
    Kept kept{fields[1], fields[2], std::move(*record), fields[3], at};
    if (Digest(kept.text) != kept.sha256) return std::nullopt;
    return kept;
}

void Keep(const CatalogMemory* memory, const std::string& address, const Revalidation& answer, const std::string& text) {
    if (memory == nullptr || !memory->keep || memory->root < 0) return;
    // Validators of one line each: anything else is not something a server could send back.
    for (const std::string* value : {&answer.answeredEtag, &answer.answeredModified})
        if (value->find('\n') != std::string::npos) return;
    // A catalog changed within the second it was fetched could change again under the same
    // validators (a static server's are its time, to the second, and size): kept without them, it
    // is asked for whole the next time.
    const time_t modified = answer.answeredModified.empty() ? -1 : curl_getdate(answer.answeredModified.c_str(), nullptr);
    const bool recent = modified != -1 && ::time(nullptr) - modified <= 1;
    WriteChangedFileAt(memory->root, MemoryName(address),
                       std::string(kMemoryHeader) + "address " + address + "\netag " + (recent ? "" : answer.answeredEtag) +
                           "\nmodified " + (recent ? "" : answer.answeredModified) + "\nsha256 " + Digest(text) + "\n" + text);
}

// A catalog (or its signature file) as fetched, kept once its catalog is accepted: a refused one
// is asked for whole the next time, so a cache cannot make a mirror revalidate a forgery forever.
struct Keeping {
    std::string address;
    Revalidation revalidation;
    std::string text;
};

// The last generation accepted from the catalog at `address`; 0 when none was.
uint64_t AcceptedGeneration(const CatalogMemory* memory, const std::string& address) {
    if (memory == nullptr || memory->root < 0) return 0;
    std::istringstream lines(ReadWholeFileAt(memory->root, kGenerationsName, 1 << 24).value_or(""));
    uint64_t generation = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos && blank > 0 && blank <= 19 && line.compare(blank + 1, std::string::npos, address) == 0 &&
            line.find_first_not_of("0123456789") == blank)
            generation = std::max<uint64_t>(generation, std::stoull(line.substr(0, blank)));
    }
    return generation;
}

// Only a writer records, and only a generation above the one accepted before.
void RecordGeneration(const CatalogMemory* memory, const std::string& address, uint64_t generation, uint64_t accepted) {
    if (memory == nullptr || !memory->keep || memory->root < 0 || address.find('\n') != std::string::npos ||
        generation <= accepted)
        return;
    std::istringstream lines(ReadWholeFileAt(memory->root, kGenerationsName, 1 << 24).value_or(""));
    std::string text = std::to_string(generation) + " " + address + "\n";
    for (std::string line; std::getline(lines, line);)
        if (line.size() <= address.size() || line.compare(line.size() - address.size() - 1, std::string::npos, " " + address) != 0)
            text += line + "\n";
    (void)WriteWholeFileAt(memory->root, kGenerationsName, text);  // at worst an older replay passes once more
}

// The text at `address` with its validators; conditional on the kept copy when `conditional`.
ZOVRELAY_Status FetchKeeping(const std::string& address, const TransferSettings& settings, const CatalogMemory* memory,
                             bool conditional, Keeping& fetched, std::string* error) {
    const bool http = IsHttpAddress(address);
    const std::optional<Kept> copy = http && conditional ? Recall(memory, address, false) : std::nullopt;
    fetched.address = address;
    if (copy) fetched.revalidation.etag = copy->etag, fetched.revalidation.modified = copy->modified;
    TransferSettings asked = settings;
    if (http) asked.revalidation = &fetched.revalidation;
    const ZOVRELAY_Status status = FetchText(address, asked, fetched.text, CatalogLimit(), error);
    if (status > 0 && fetched.revalidation.notModified) fetched.text = copy->text;
    return status;
}

// For a source whose keys are trusted: the catalog's signature file fetched beside it (kept and
// revalidated like the catalog) and checked. Empty when the catalog is authentic, else why not. A
// signature naming another catalog is fetched again once with the catalog, both whole.
std::string Authenticate(const LoadedSource& candidate, const std::string& name, std::string& text,
                         const CatalogMemory* memory, std::vector<Keeping>& keeping) {
    const std::vector<std::string>* keys =
        memory != nullptr && memory->trusted != nullptr ? memory->trusted->For(candidate.address) : nullptr;
    if (keys == nullptr) return "";
    const std::string address = JoinAddress(candidate.address, name);
    const TransferSettings settings = ForCatalog(candidate.settings);
    const uint64_t accepted = AcceptedGeneration(memory, address);
    for (int attempt = 0;; ++attempt) {
        Keeping signature;
        std::string error;
        const bool found = FetchKeeping(address + kSignatureSuffix, settings, memory, attempt == 0, signature, &error) > 0;
        Verdict verdict =
            CheckSignature(*keys, name, text, found ? std::optional<std::string>(signature.text) : std::nullopt, accepted);
        if (!found && !error.empty()) verdict.refusal += " (" + error + ")";  // "HTTP 404", "connection refused"...
        if (verdict.refusal.empty()) {
            keeping.push_back(std::move(signature));
            RecordGeneration(memory, address, verdict.generation, accepted);
            return "";
        }
        Keeping again;
        if (!verdict.mismatch || attempt > 0 || FetchKeeping(address, settings, memory, false, again, nullptr) <= 0)
            return verdict.refusal;
        text = again.text;
        keeping.erase(std::remove_if(keeping.begin(), keeping.end(), [&](const Keeping& k) { return k.address == address; }),
                      keeping.end());
        keeping.push_back(std::move(again));
    }
}

}  // namespace

int64_t Today() {
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() / 24;
}

VendorSources VendorSources::Parse(const std::string& text) {
    VendorSources vendors;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank == 0 || blank == std::string::npos || line.find_first_not_of("0123456789") != blank || blank > 9 ||
            !IsHttpAddress(line.substr(blank + 1)))
            continue;
        vendors.since[line.substr(blank + 1)] = std::stoll(line.substr(0, blank));
    }
    return vendors;
}

std::string VendorSources::Format() const {
    std::string text;
    for (const auto& [address, day] : since)
        if (address.find('\n') == std::string::npos) text += std::to_string(day) + " " + address + "\n";
    return text;
}

bool VendorSources::Remembered(const std::string& address, int64_t today) const {
    const auto found = since.find(address);
    return found != since.end() && today >= found->second && today - found->second < 7;
}

bool TotalSizeFits(const Catalog& catalog, std::string& error) {
    constexpr uint64_t kLargest = uint64_t(INT64_MAX);
    uint64_t total = 0;
    for (const Component& component : catalog.components) {
        if (component.size > kLargest - total) {
            error = "sizes sum past 2^63";  // short enough for the status message to keep it
            return false;
        }
        total += component.size;
    }
    return true;
}

namespace {

// The candidate's address and transfer settings from the source record and the options.
bool Configure(const ZOVRELAY_Source& source, const Options& options, Pool* pool, LoadedSource& candidate) {
    candidate.settings.maxBandwidth = options.maxBandwidth;
    candidate.settings.httpsLevel = options.httpsLevel;
    candidate.settings.floorRate = options.lowSpeedLimit;
    candidate.settings.floorWindow = options.lowSpeedTime;
    candidate.settings.catalogSeconds = options.catalogTimeout;
    candidate.settings.pool = pool;
    if (!Narrow(source.url, candidate.address)) return false;
    TakeUserInfo(candidate.address, candidate.settings.user, candidate.settings.password);
    if (const ZOVRELAY_Proxy* proxy = source.proxy) {
        ProxySettings& settings = candidate.settings.proxy;
        if (!Narrow(proxy->host, settings.host) || !Narrow(proxy->user, settings.user) ||
            !Narrow(proxy->password, settings.password))
            return false;
        // A proxy given as "http://user:password@host": its login as if given in its fields.
        std::string user, password;
        if (TakeUserInfo(settings.host, user, password) && settings.user.empty() && settings.password.empty())
            settings.user = std::move(user), settings.password = std::move(password);
        settings.used = !settings.host.empty();  // a proxy without a host is no proxy
        settings.type = proxy->type;
        settings.port = proxy->port;
    }
    return true;
}

// Reads the candidate's catalog: its source.ini when it has one that parses, else its server.ini.
// kSuccess with the catalog in the candidate; kOutOfMemory; otherwise `refusal` says why, and
// `refusedAt` which catalog.
ZOVRELAY_Status ReadCatalogs(LoadedSource& candidate, Failure& refusal, std::string& refusedAt, VendorSources* vendors,
                             const CatalogMemory* memory) {
    // A source that is not a repository of ours has no source.ini: what its server.ini
    // answered is the reason, unless either catalog was malformed.
    refusal = Failure{kNoSourceReachable, ""};
    const auto note = [&](const std::string& address, ZOVRELAY_Status status, const std::string& reason) {
        if (refusal.status == kInvalidCatalog && status != kInvalidCatalog) return;
        refusal = Failure{status, reason};
        refusedAt = address;
    };
    // Over HTTP both catalogs are asked for at once: a source that is no repository of ours
    // answers source.ini with 404, and asking in turn cost a round trip every run. The
    // server.ini request stops as soon as source.ini is coming.
    const std::vector<std::string> addresses{JoinAddress(candidate.address, kSourceCatalogName),
                                             JoinAddress(candidate.address, kIndexName)};
    std::vector<std::string> texts(2);
    std::vector<Fetched> first;
    std::vector<Keeping> keeping;  // kept only once a catalog is accepted
    // Both catalogs, all their attempts, within the source's catalog deadline.
    const TransferSettings catalogSettings = ForCatalog(candidate.settings);
    const bool http = IsHttpAddress(candidate.address), vendor = http && vendors != nullptr &&
                                                               vendors->Remembered(candidate.address, Today());
    const size_t limit = CatalogLimit();
    // A catalog kept from last time is asked for alone, conditionally: most nights it is all.
    const bool lazy = memory != nullptr && (memory->trusted == nullptr || memory->trusted->For(candidate.address) == nullptr);
    std::optional<Kept> kept = http && !vendor ? Recall(memory, addresses[0], lazy) : std::nullopt;
    if (http && !vendor && !kept) FetchFirstText(addresses, catalogSettings, texts, first, limit);
    for (const char* name : {kSourceCatalogName, kIndexName}) {
        if (vendor && name == kSourceCatalogName) continue;
        const size_t k = name == kSourceCatalogName ? 0 : 1;
        std::string text, error, digest;  // digest: known already for a kept copy
        std::optional<size_t> keptAt;      // the text, known to parse, left in its kept record
        const std::string& address = addresses[k];
        bool transient = false;
        ZOVRELAY_Status status;
        if (first.empty() || first[k].stopped || (first[k].status <= 0 && first[k].attempt.transient)) {
            std::optional<Kept> copy = k == 0 ? std::move(kept) : (http ? Recall(memory, address, lazy) : std::nullopt);
            Revalidation revalidation;
            if (copy) revalidation.etag = copy->etag, revalidation.modified = copy->modified;
            TransferSettings settings = catalogSettings;
            if (http) settings.revalidation = &revalidation;
            status = FetchText(address, settings, text, limit, &error, &transient);
            if (status > 0 && revalidation.notModified) {
                if (copy->text.empty()) keptAt = copy->textAt;
                text = std::move(copy->text), digest = copy->sha256;
            }
            // A copy answered 304 is kept already.
            if (status > 0 && http && !revalidation.notModified) keeping.push_back(Keeping{address, revalidation, text});
        } else {
            status = first[k].status, error = first[k].error, text = std::move(texts[k]);
            if (status > 0) keeping.push_back(Keeping{address, first[k].revalidation, text});
        }
        if (status == kOutOfMemory) return status;
        if (status == kInvalidCatalog)  // too large: say which setting raises the bound
            error = "invalid catalog (larger than " + std::to_string(limit >> 20) + " MiB; " + kCatalogLimitVariable + " raises it)";
        if (status <= 0) {
            if (http && vendors != nullptr && k == 0 && status == kHttpError && error.rfind("HTTP 404", 0) == 0) {
                vendors->since[candidate.address] = Today();
                vendors->changed = true;
            }
            note(address, status, error);
            // A repository's source.ini that is only unreachable for now must not make way for
            // its server.ini, which names far less: the source is down, try the next.
            if (transient) break;
            continue;
        }
        // A source whose catalog is not what its keys signed is refused whole: its server.ini is
        // no way round a forged source.ini.
        const std::string forged = Authenticate(candidate, name, text, memory, keeping);
        if (memory != nullptr && memory->trusted != nullptr && memory->trusted->For(candidate.address) != nullptr)
            digest.clear();  // the text may have been fetched again whole
        if (!forged.empty()) {
            note(address, kInvalidCatalog, forged);
            break;
        }
        if (digest.empty()) digest = Digest(text);
        if (memory != nullptr && !memory->parsedBefore.empty() && digest == memory->parsedBefore) {
            candidate.unparsed = Unparsed{std::move(text), keptAt ? MemoryName(address) : "", keptAt.value_or(0)};
        } else {
            std::optional<Catalog> catalog = ParseCatalog(text, &error);
            if (!catalog || !TotalSizeFits(*catalog, error)) {
                note(address, kInvalidCatalog, "invalid catalog (" + error + ")");
                continue;
            }
            candidate.catalog = std::move(*catalog);
        }
        candidate.catalogName = name;
        candidate.textDigest = digest;
        for (const Keeping& kept : keeping)
            if (http && kept.address.compare(0, address.size(), address) == 0)  // this catalog and its signature
                Keep(memory, kept.address, kept.revalidation, kept.text);
        return kSuccess;
    }
    return refusal.status;
}

}  // namespace

ZOVRELAY_Status ParseLoaded(LoadedSource& source, int root, bool& fetchAgain) {
    fetchAgain = false;
    if (!source.unparsed) return kSuccess;
    Unparsed& unparsed = *source.unparsed;
    if (!unparsed.record.empty()) {  // kept and unread: read now, and only as it was kept
        std::optional<std::string> record = ReadWholeFileAt(root, unparsed.record, CatalogLimit() + 4096);
        if (record && record->size() >= unparsed.textAt) record->erase(0, unparsed.textAt);
        if (!record || Digest(*record) != source.textDigest) {
            fetchAgain = true;
            return kSuccess;
        }
        unparsed.text = std::move(*record);
    }
    std::string error;
    std::optional<Catalog> catalog = ParseCatalog(unparsed.text, &error);
    if (!catalog || !TotalSizeFits(*catalog, error))
        return Fail(kInvalidCatalog, "invalid catalog (" + error + ")", JoinAddress(source.address, source.catalogName));
    source.catalog = std::move(*catalog);
    source.unparsed.reset();
    return kSuccess;
}

bool TakeUserInfo(std::string& address, std::string& user, std::string& password) {
    const size_t scheme = address.find("://");
    if (scheme == std::string::npos || address.find_first_of("/?#") < scheme) return false;
    const size_t authority = scheme + 3;
    const size_t end = std::min(address.find_first_of("/?#", authority), address.size());
    const size_t at = address.rfind('@', end - 1);  // a password may hold '@' unescaped
    if (at == std::string::npos || at < authority || end == authority) return false;
    const std::string info = address.substr(authority, at - authority);
    const size_t colon = info.find(':');
    user = Decoded(info.substr(0, colon));
    password = colon == std::string::npos ? std::string() : Decoded(info.substr(colon + 1));
    address.erase(authority, at + 1 - authority);
    return true;
}

std::string ProxyName(const ProxySettings& proxy) {
    if (!proxy.used) return "";
    const bool bracket = proxy.host.find(':') != std::string::npos && proxy.host.front() != '[' &&
                         proxy.host.find("://") == std::string::npos;
    std::string host = bracket ? "[" + proxy.host + "]" : proxy.host;
    if (proxy.port != 0) host += ":" + std::to_string(proxy.port);
    return (proxy.type == 1 ? "SOCKS5 proxy " : "proxy ") + host;
}

std::string Through(const std::string& object, const TransferSettings& settings) {
    const std::string proxy = ProxyName(settings.proxy);
    return proxy.empty() ? object : object + " through " + proxy;
}

ZOVRELAY_Status LoadSource(const ZOVRELAY_Source* sources, size_t count, const Options& options,
                           LoadedSource& loaded, Pool* pool, size_t* served, RunLog* log, VendorSources* vendors,
                           const CatalogMemory* memory) {
    Failure failure{kNoSourceReachable, "no source address given"};
    std::string failed;  // the catalog's address
    for (size_t i = 0; i < count; ++i) {
        if (sources[i].url == nullptr) continue;
        LoadedSource candidate;
        if (!Configure(sources[i], options, pool, candidate)) return kInvalidArgument;
        Failure refusal;
        std::string refusedAt;
        const ZOVRELAY_Status status = ReadCatalogs(candidate, refusal, refusedAt, vendors, memory);
        if (status == kOutOfMemory) return status;
        if (status > 0) {
            if (log != nullptr) {
                log->sourcesTried.push_back(
                    SourceAttempt{candidate.address, kSuccess, "", ProxyName(candidate.settings.proxy)});
                log->servedBy = candidate.address;
            }
            loaded = std::move(candidate);
            if (served != nullptr) *served = i;
            return kSuccess;
        }
        if (log != nullptr)
            log->sourcesTried.push_back(
                SourceAttempt{candidate.address, refusal.status, refusal.reason, ProxyName(candidate.settings.proxy)});
        if (failed.empty() || (refusal.status == kInvalidCatalog && failure.status != kInvalidCatalog)) {
            failure = refusal;
            failed = Through(refusedAt, candidate.settings);
        }
    }
    return Fail(failure.status, failure.reason, failed);
}

bool Alternates::Find(const Component& component, size_t& after, const LoadedSource*& source,
                      const Component*& listed) {
    for (size_t i = std::max(after + 1, next_); i < count_; ++i) {
        Loaded& entry = loaded_[i];
        if (entry.source == nullptr && entry.index.empty()) {
            auto candidate = std::make_unique<LoadedSource>();
            if (LoadSource(&sources_[i], 1, options_, *candidate, pool_) > 0) {
                for (const Component& c : candidate->catalog.components) entry.index[{c.identity, c.version}] = &c;
                entry.source = std::move(candidate);
            } else {
                entry.index[{}] = nullptr;  // tried: never loaded again
            }
        }
        if (entry.source == nullptr) continue;
        const auto found = entry.index.find({component.identity, component.version});
        if (found == entry.index.end() || found->second->size != component.size ||
            found->second->sha256 != component.sha256)
            continue;
        after = i;
        source = entry.source.get();
        listed = found->second;
        return true;
    }
    return false;
}

std::optional<Catalog> ReloadCatalog(const LoadedSource& source) {
    std::string text;
    if (FetchText(JoinAddress(source.address, source.catalogName), ForCatalog(source.settings), text, CatalogLimit()) <= 0)
        return std::nullopt;
    std::optional<Catalog> catalog = ParseCatalog(text);
    std::string error;
    if (!catalog || !TotalSizeFits(*catalog, error)) return std::nullopt;
    return catalog;
}

}  // namespace localrelay
