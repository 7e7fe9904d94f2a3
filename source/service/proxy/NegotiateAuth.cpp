/*
 * Answers a proxy's Negotiate challenges by driving a GSSAPI security context one leg at a time.
 * Answer is the entry: it cuts the token out of the challenge, decodes it, obtains credentials and
 * the target name when their handles are still unset, and lets NextLeg turn the proxy's token into
 * the one to send. The handles live in Handles from leg to leg, so one object serves one handshake
 * on one connection. Failures come back as text in error, built from the GSSAPI status codes.
 */
#include "service/proxy/NegotiateAuth.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <optional>
#include <utility>

#include "service/proxy/Base64.h"

namespace zel {
namespace {

constexpr const char kSchemeName[] = "Negotiate";
constexpr const char kServicePrefix[] = "HTTP@";
// No mutual authentication, delegation or message protection: the proxy's
// last token need not be read, and nothing else is wrapped.
constexpr OM_uint32 kNoFlags = 0;
// 1.3.6.1.5.5.2
gss_OID_desc kSpnegoOid{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
// Passed to both ways of acquiring, so the credentials are made for the mechanism that NextLeg
// names.
gss_OID_set_desc kSpnegoMechs{1, &kSpnegoOid};
// gss_display_status hands out one line per call; a library that kept
// handing them out must not keep the session here.
constexpr int kStatusLinesLimit = 8;

// Joins the lines of one status code with "; ". The library keeps its place between calls in more,
// which therefore starts at 0 and is handed back unchanged; 0 after a call means that was the last
// line. A failing call ends the loop with whatever text was gathered.
std::string StatusLines(OM_uint32 status, int type) {
    std::string text;
    OM_uint32 more = 0;
    for (int count = 0; count < kStatusLinesLimit; ++count) {
        OM_uint32 minor = 0;
        gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, status, type, &kSpnegoOid, &more, &message))) break;
        if (!text.empty()) text += "; ";
        std::string line(static_cast<const char*>(message.value), message.length);
        // Some mechanisms count the terminating NUL in the length.
        while (!line.empty() && line.back() == '\0') line.pop_back();
        text += line;
        gss_release_buffer(&minor, &message);
        if (more == 0) break;
    }
    return text;
}

std::string Failure(const std::string& what) { return std::string(kSchemeName) + " proxy authentication: " + what; }

// "<what>: <major text> (<minor text>)", the GSSAPI's own words; they name
// principals and caches, never keys, passwords or tokens.
std::string StatusText(const std::string& what, OM_uint32 major, OM_uint32 minor) {
    std::string text = Failure(what) + ": " + StatusLines(major, GSS_C_GSS_CODE);
    if (minor != 0) text += " (" + StatusLines(minor, GSS_C_MECH_CODE) + ")";
    return text;
}

// Borrows the string's bytes without copying: text must outlive every use of the descriptor, so
// callers pass a named string, never a temporary. The cast is there because the GSSAPI type has no
// const pointer, even for input.
gss_buffer_desc BufferOf(const std::string& text) {
    return gss_buffer_desc{text.size(), const_cast<char*>(text.data())};
}

// The token after the scheme's name in a challenge; empty where it has none.
std::string TokenText(const std::string& challenge) {
    // Without a separator find_first_of gives npos and substr keeps the whole text. "YII=, Basic"
    // gives "YII=", and a challenge that is empty or starts with a separator gives "".
    const size_t end = challenge.find_first_of(" \t,");
    return challenge.substr(0, end);
}

}  // namespace

// Owns the GSSAPI objects of one handshake and keeps their types out of the header. The GSS_C_NO_
// values mark what is not there yet: Answer tests them to decide what to obtain, the destructor to
// decide what to release.
struct NegotiateAuth::Handles {
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    gss_name_t targetName = GSS_C_NO_NAME;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;

    ~Handles() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (targetName != GSS_C_NO_NAME) gss_release_name(&minor, &targetName);
        if (credentials != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials);
    }
};

NegotiateAuth::NegotiateAuth(ProxyAuthTarget target)
    : target_(std::move(target)), handles_(std::make_unique<Handles>()) {}

// Defined here, where Handles is complete; unique_ptr could not delete it from the header's
// forward declaration.
NegotiateAuth::~NegotiateAuth() = default;

const char* NegotiateAuth::Name() const { return kSchemeName; }

bool NegotiateAuth::ConnectionBound() const { return true; }

bool NegotiateAuth::Available(const ProxyAuthTarget& target) { return !target.proxyHost.empty(); }

// An empty password selects the host user's own credentials, otherwise the user name and password
// are used. Both branches store into handles_->credentials, which NextLeg reads.
bool NegotiateAuth::AcquireCredentials(std::string& error) {
    OM_uint32 minor = 0;
    OM_uint32 major = 0;
    if (target_.password.empty()) {
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kSpnegoMechs, GSS_C_INITIATE,
                                 &handles_->credentials, nullptr, nullptr);
        OM_uint32 lifetime = 0;
        // Acquiring default credentials can succeed before the library has looked into the ticket
        // cache. The inquiry makes it look now, so that a missing cache is reported here and not
        // as a failed context.
        if (!GSS_ERROR(major))
            major = gss_inquire_cred(&minor, handles_->credentials, nullptr, &lifetime, nullptr, nullptr);
        if (GSS_ERROR(major)) {
            error = StatusText("no ticket cache or credentials of the host user", major, minor);
            return false;
        }
        return true;
    }
    gss_buffer_desc userText = BufferOf(target_.userName);
    gss_name_t user = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &userText, GSS_C_NT_USER_NAME, &user);
    if (GSS_ERROR(major)) {
        error = StatusText("bad user name \"" + target_.userName + "\"", major, minor);
        return false;
    }
    gss_buffer_desc password = BufferOf(target_.password);
    major = gss_acquire_cred_with_password(&minor, user, &password, GSS_C_INDEFINITE, &kSpnegoMechs,
                                           GSS_C_INITIATE, &handles_->credentials, nullptr, nullptr);
    // The release gets its own status variable: minor still holds the reason of a failed
    // acquisition, which StatusText needs below. The imported name is released on success and
    // failure alike.
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &user);
    if (GSS_ERROR(major)) {
        error = StatusText("cannot acquire credentials for \"" + target_.userName + "\" with its password", major,
                           minor);
        return false;
    }
    return true;
}

bool NegotiateAuth::ImportTargetName(std::string& error) {
    // Kept in a local because serviceText points into it during the import and the error text uses
    // it again.
    const std::string service = ServiceName();
    gss_buffer_desc serviceText = BufferOf(service);
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_import_name(&minor, &serviceText, GSS_C_NT_HOSTBASED_SERVICE, &handles_->targetName);
    if (GSS_ERROR(major)) {
        error = StatusText("bad service name \"" + service + "\"", major, minor);
        return false;
    }
    return true;
}

// The library creates the context on the first call and writes it to handles_->context; later
// calls continue with that handle. Without a token the input is GSS_C_NO_BUFFER, which marks the
// first leg.
bool NegotiateAuth::NextLeg(const std::optional<std::string>& token, std::string& output, std::string& error) {
    gss_buffer_desc input = GSS_C_EMPTY_BUFFER;
    if (token) input = BufferOf(*token);
    gss_buffer_desc produced = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_init_sec_context(
        &minor, handles_->credentials, &handles_->context, handles_->targetName, &kSpnegoOid, kNoFlags,
        GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, token ? &input : GSS_C_NO_BUFFER, nullptr, &produced, nullptr,
        nullptr);
    // Copied before the release below, since produced is memory of the library.
    output.assign(static_cast<const char*>(produced.value), produced.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &produced);
    // GSS_ERROR is zero for a finished context and for one that needs another leg, so both count
    // as success; Answer tells whether there is something to send by the output.
    if (!GSS_ERROR(major)) return true;
    // After a token of ours, a failing leg is the proxy's refusal.
    const std::string what = answered_ ? "the proxy refused the credentials for " : "cannot start a context for ";
    error = StatusText(what + ServiceName(), major, minor);
    return false;
}

std::string NegotiateAuth::ServiceName() const { return kServicePrefix + target_.proxyHost; }

bool NegotiateAuth::Answer(const std::string& challenge, std::string& authorization, std::string& error) {
    const std::string tokenText = TokenText(challenge);
    // A bare challenge is normal only before the first token went out. Afterwards it is a refusal,
    // caught here before it could be taken for a new first leg.
    if (answered_ && tokenText.empty()) {
        error = Failure("the proxy refused the credentials for " + ServiceName());
        return false;
    }
    std::optional<std::string> token;
    if (!tokenText.empty()) token = Base64Decode(tokenText);
    if (!tokenText.empty() && !token) {
        error = Failure("the proxy's token is not Base64");
        return false;
    }
    if (handles_->credentials == GSS_C_NO_CREDENTIAL && !AcquireCredentials(error)) return false;
    if (handles_->targetName == GSS_C_NO_NAME && !ImportTargetName(error)) return false;
    std::string output;
    if (!NextLeg(token, output, error)) return false;
    // With no token produced there is nothing left to say, and repeating the request could not
    // change the proxy's reply.
    if (output.empty()) {
        error = Failure("the handshake with " + ServiceName() + " is complete, yet the proxy asks again");
        return false;
    }
    authorization = std::string(kSchemeName) + " " + Base64Encode(output.data(), output.size());
    // Set only once a token is ready, so a failure in the first leg is worded as a context that
    // cannot start, not as a refusal.
    answered_ = true;
    return true;
}

}  // namespace zel
