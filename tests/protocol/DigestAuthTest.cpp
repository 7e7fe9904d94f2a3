/*
 * Checks the Digest scheme's answers to a proxy's challenge, feeding challenge text to Answer and
 * reading back either the Authorization value or an error text. A fixed client nonce makes the
 * hashes reproducible, so published example values can be compared letter for letter. A DigestAuth
 * object carries state from one Answer to the next (the last nonce, its use count, whether an
 * answer was already given), so tests that need a first answer build a new object. Where single
 * values matter, the answer is split into a map by the same parameter parser that the library uses
 * for challenges.
 */
#include "service/proxy/DigestAuth.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "service/proxy/ProxyChallenge.h"

namespace zel {
namespace {

// RFC 7616, section 3.9.1: user "Mufasa", password "Circle of Life", GET /dir/index.html.
constexpr const char* kExampleChallenge =
    "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// The client nonce goes into the response hash, so the expected responses below hold for this
// value only.
constexpr const char* kExampleClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Fills the algorithm into the challenge by replacing the two characters of the placeholder; the
// text is not used as a printf format.
std::string ExampleChallenge(const std::string& algorithm) {
    std::string text = kExampleChallenge;
    return text.replace(text.find("%s"), 2, algorithm);
}

// Builds an object that has not answered yet. The counter, if given, is raised at each request for
// a client nonce; the lambda keeps the bare pointer, so the int must outlive the returned object.
DigestAuth Example(int* nonces = nullptr) {
    ProxyAuthTarget target{"proxy.example", "/dir/index.html", "Mufasa", "Circle of Life"};
    return DigestAuth(
        target,
        [nonces] {
            if (nonces) ++*nonces;
            return std::string(kExampleClientNonce);
        },
        "GET");
}

// Drops the 7 characters of "Digest " and parses the rest. The prefix check does not stop the
// test, so a text shorter than 7 characters would go on to make substr throw.
std::map<std::string, std::string> Fields(const std::string& authorization) {
    EXPECT_EQ(authorization.rfind("Digest ", 0), 0u) << authorization;
    return ParseAuthParams(authorization.substr(7));
}

TEST(DigestAuthTest, AnswersTheRfc7616Examples) {
    struct Case {
        const char* algorithm;
        const char* response;
    };
    for (const Case& c : {Case{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                          Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
        SCOPED_TRACE(c.algorithm);
        DigestAuth digest = Example();
        std::string authorization;
        std::string error;
        ASSERT_TRUE(digest.Answer(ExampleChallenge(c.algorithm), authorization, error)) << error;
        // The whole value is compared, which also fixes the order of the parameters and their
        // quoting: algorithm, qop and nc stand without quotes. Of the offered "auth, auth-int" the
        // answer takes auth.
        EXPECT_EQ(authorization,
                  std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                              "algorithm=") +
                      c.algorithm + ", response=\"" + c.response + "\", qop=auth, nc=00000001, cnonce=\"" +
                      kExampleClientNonce + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    }
}

// A stale nonce is answered again, with the new nonce and a fresh client
// nonce; any other 407 after an answer is a refusal.
TEST(DigestAuthTest, StaleNonceIsAnsweredAgainOtherwiseTheCredentialsWereRefused) {
    int nonces = 0;
    DigestAuth digest = Example(&nonces);
    std::string authorization;
    std::string error;
    ASSERT_TRUE(digest.Answer(ExampleChallenge("MD5"), authorization, error));
    const std::string first = Fields(authorization).at("response");
    // This challenge names no algorithm and writes TRUE in capitals; it must still count as stale,
    // or the second 407 would be taken for a refusal.
    ASSERT_TRUE(digest.Answer("realm=\"http-auth@example.org\", qop=\"auth\", nonce=\"fresh\", stale=TRUE", authorization,
                              error))
        << error;
    const auto fields = Fields(authorization);
    EXPECT_EQ(fields.at("nonce"), "fresh");
    // The count belongs to the server nonce: a new nonce starts again at 1, and only a repeated
    // one moves on to 2.
    EXPECT_EQ(fields.at("nc"), "00000001");
    EXPECT_NE(fields.at("response"), first);
    // One client nonce was drawn for each of the two answers, none in reserve.
    EXPECT_EQ(nonces, 2);
    // Stale again with the same nonce: the count goes on.
    ASSERT_TRUE(digest.Answer("realm=\"http-auth@example.org\", qop=\"auth\", nonce=\"fresh\", stale=true",
                              authorization, error));
    EXPECT_EQ(Fields(authorization).at("nc"), "00000002");
    // A new nonce alone does not earn another answer: with stale=false, a challenge that follows
    // an answer means the credentials failed.
    EXPECT_FALSE(digest.Answer("realm=\"http-auth@example.org\", qop=\"auth\", nonce=\"other\", stale=false",
                               authorization, error));
    EXPECT_EQ(error, "Digest: the proxy refused the credentials");
}

TEST(DigestAuthTest, ChallengesItCannotAnswerSayWhy) {
    struct Case {
        std::string challenge;
        std::string error;
    };
    // Each challenge breaks one condition. A missing realm and a missing nonce share one message,
    // while the algorithm and qop messages repeat what the proxy offered.
    const std::vector<Case> cases{
        {"realm=\"r\", nonce=\"n\", algorithm=SHA-512-256",
         "Digest: the proxy's algorithm SHA-512-256 is not one of MD5, SHA-256 and their -sess forms"},
        {"realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Digest: the proxy offers no qop \"auth\" (only auth-int)"},
        {"realm=\"r\"", "Digest: the proxy's challenge lacks its realm or nonce"},
        {"nonce=\"n\"", "Digest: the proxy's challenge lacks its realm or nonce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        DigestAuth digest = Example();
        std::string authorization;
        std::string error;
        EXPECT_FALSE(digest.Answer(c.challenge, authorization, error));
        EXPECT_EQ(error, c.error);
        // A failed Answer must leave no half-built header that a caller might send.
        EXPECT_TRUE(authorization.empty());
    }
}

// User, password, realm, nonce and client nonce are the same for each challenge, so a difference
// between responses can come only from the algorithm, its -sess form or the missing qop.
TEST(DigestAuthTest, SessionAlgorithmsUserhashAndTheOldFormDifferAsTheyShould) {
    std::set<std::string> responses;
    for (const char* challenge :
         {"realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5", "realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess",
          "realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256",
          "realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256-sess", "realm=\"r\", nonce=\"n\""}) {
        SCOPED_TRACE(challenge);
        DigestAuth digest = Example();
        std::string authorization;
        std::string error;
        ASSERT_TRUE(digest.Answer(challenge, authorization, error)) << error;
        responses.insert(Fields(authorization).at("response"));
    }
    // The set drops duplicates: five entries for five challenges mean that no two forms gave the
    // same hash. If -sess were ignored, for example, MD5 and MD5-sess would collapse into one
    // entry.
    EXPECT_EQ(responses.size(), 5u);
    // RFC 2069's form: no qop, nc or cnonce, and no algorithm where the proxy named none.
    DigestAuth old = Example();
    std::string authorization;
    std::string error;
    ASSERT_TRUE(old.Answer("realm=\"r\", nonce=\"n\"", authorization, error));
    const auto fields = Fields(authorization);
    // A map's count is 0 or 1, so a sum of 0 proves all four parameters absent at once.
    EXPECT_EQ(fields.count("qop") + fields.count("nc") + fields.count("cnonce") + fields.count("algorithm"), 0u);

    DigestAuth hashed = Example();
    ASSERT_TRUE(hashed.Answer("realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256, userhash=true", authorization,
                              error));
    const auto hashedFields = Fields(authorization);
    EXPECT_EQ(hashedFields.at("userhash"), "true");
    EXPECT_EQ(hashedFields.at("username").size(), 64u);  // SHA-256 of "Mufasa:r" in hex
    // The whole header is searched, not just the username field, so the plain name cannot slip out
    // through another parameter.
    EXPECT_EQ(authorization.find("Mufasa"), std::string::npos);
}

TEST(DigestAuthTest, RandomClientNoncesAreFreshHex) {
    const DigestAuth::ClientNonce random = DigestAuth::RandomClientNonce();
    const std::string a = random();
    const std::string b = random();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // Both the user and the password must be non-empty for Digest to be available; either one
    // missing is enough to rule it out.
    EXPECT_FALSE(DigestAuth::Available({"p", "h:1", "", "pw"}));
    EXPECT_FALSE(DigestAuth::Available({"p", "h:1", "user", ""}));
    EXPECT_TRUE(DigestAuth::Available({"p", "h:1", "user", "pw"}));
}

}  // namespace
}  // namespace zel
