// ocstool's operations, run as a user runs them: output lines, exit codes and
// what each operation leaves in the store.
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "crypto/Pkcs12Builder.h"
#include "crypto/TrustBundles.h"

#include "tools/ocstool/OcstoolFixture.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// This is compared line by line with the tool's output, so tabs, the empty line and the wording
// all count, and a change to the tool's usage text has to be made here too. The exit codes it
// lists belong to validate; in the tests below other operations give some of the same numbers
// their own meaning, such as 3 when add cannot read a certificate file.
const Lines kUsage = {
    "usage: ocstool <file_name> [--pass:<passwordHexString>] [--tags:<tags>] [--quiet] <operation> ...",
    "\tOperations:",
    "\t\tcreate",
    "\t\tlist",
    "\t\tdescriptor",
    "\t\tpem <id>",
    "\t\tadd <id> <certificate_pem_file> [<private_key_pem_file>]",
    "\t\taddp12 <id> <p12_or_pfx_file> [p12_export_password]",
    "\t\timport <id> <srcId> <srcFile> [srcPasswordHexString]",
    "\t\t  (--tags: overrides tags; if omitted, tags are copied from the source element)",
    "\t\tdel <id>",
    "\t\tshow <id>",
    "\t\ttagset <id>",
    "\t\tvalidate",
    "",
    "\tValidate exit codes:",
    "\t\t0  OK",
    "\t\t3  file not found",
    "\t\t9  file read error or file too small",
    "\t\t8  corrupted certstore (digest or contents)",
    "\t\t11 cannot open certstore",
    "\t\t12 not an Ondrix certstore",
    "\t\t13 unsupported certstore version",
    "\t\t14 wrong password",
};

// An error line comes first and the full usage follows it. The vector is taken by value, so the
// shared kUsage stays unchanged: one error line in gives 25 expected lines out, the error and the
// 24 of kUsage.
Lines withUsage(Lines lines) {
    lines.insert(lines.end(), kUsage.begin(), kUsage.end());
    return lines;
}

// The last argument turns exceptions off, so output that is not JSON gives a discarded value for
// which is_object() is false instead of ending the test with a throw. The whole of standard output
// is parsed, so the command has to run with --quiet or the banner spoils it.
nlohmann::json descriptorOf(const ProcessResult& result) {
    return nlohmann::json::parse(result.out, nullptr, false);
}

// One command line of a table: its exit code and what follows the banner.
struct CommandCase {
    std::vector<std::string> args;
    int exitCode;
    Lines expected;
};

// The tests index into listing() by position: 0 is the id, 1 the file name, 2 the version, 3 the
// certificate count, and the elements start at 4 in store order. A store of three elements
// therefore lists 7 lines, and the size is asserted before the elements are read wherever a test
// checks several of them.
class OcstoolCommandsTest : public OcstoolTest {
protected:
    // `list` of the store, without the banner.
    Lines listing() const { return afterBanner(onStore({"list"})); }

    // Runs every case on the store file, or bare when `onTheStore` is false.
    void expectCases(const std::vector<CommandCase>& cases, bool onTheStore = true) const {
        // The cases run in order against the same store file, so what one case writes is there for
        // the next. The checks are EXPECTs, so a failing case does not stop the rest, and the
        // trace prints its arguments to tell it apart.
        for (const CommandCase& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.args));
            // onStore supplies the store name and the password, while tool passes the arguments
            // just as they stand. Cases for the second form have to spell out both themselves, and
            // so can leave them out or get them wrong.
            const ProcessResult result = onTheStore ? onStore(c.args) : tool(c.args);
            EXPECT_EQ(result.exitCode, c.exitCode);
            EXPECT_EQ(afterBanner(result), c.expected);
        }
    }
};

TEST_F(OcstoolCommandsTest, CommandLineMistakesPrintTheUsage) {
    makeStore();
    const std::string p = std::string("--pass:") + kPassword;
    // A missing operation, --help in either place, options without a file name and too many
    // arguments give the bare usage; a bad operation or a missing id puts an error line before it.
    // Names are case-sensitive, so LIST is unknown. Five arguments after list are one more than
    // import, the longest form, takes. That case has no password yet exits with 2 and not 11, so
    // the mistake is reported ahead of any failure to open the store. --quiet does not silence
    // these messages.
    const std::vector<CommandCase> cases = {
        {{}, 2, kUsage},
        {{store_}, 2, kUsage},
        {{"--help"}, 2, kUsage},
        {{store_, p, "list", "--help"}, 2, kUsage},
        {{p, "--quiet", "--tags:x"}, 2, kUsage},
        {{store_, "list", "1", "2", "3", "4", "5"}, 2, kUsage},
        {{store_, p, "--quiet", "frobnicate"}, 2, withUsage({"ERROR: unknown operation"})},
        {{store_, p, "--quiet", "LIST"}, 2, withUsage({"ERROR: unknown operation"})},
        {{store_, p, "--quiet", "pem"}, 2, withUsage({"ERROR: no ID provided"})},
        {{store_, p, "--quiet", "del"}, 2, withUsage({"ERROR: no ID provided"})},
    };
    // The cases carry their own store name and password, and some leave them out on purpose, so
    // they must not go through onStore.
    expectCases(cases, false);
}

TEST_F(OcstoolCommandsTest, BannerPrecedesEveryOperationButValidate) {
    ASSERT_EQ(onStore({"--quiet", "create"}).exitCode, 0);
    const Lines lines = onStore({"list"}).outLines();
    // Indexes 0 to 5 are read below, so a shorter output has to stop the test here.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string(81, '-'));
    EXPECT_TRUE(lines[1].starts_with("Ondrix Certstore Tool version ")) << lines[1];
    // The platform name is pinned, so a build for another platform needs another expected value
    // here.
    EXPECT_TRUE(lines[1].ends_with(" for linux_x64")) << lines[1];
    // This line's text is left open; it just has to be there, so that the build time and the
    // revision keep their places.
    EXPECT_FALSE(lines[2].empty());
    EXPECT_TRUE(lines[3].starts_with("Build time: ")) << lines[3];
    EXPECT_NE(lines[3].find(" @ "), std::string::npos);
    EXPECT_TRUE(lines[4].starts_with("Revision: ")) << lines[4];
    EXPECT_EQ(lines[5], lines[0]);

    // The raw output is compared, not afterBanner, because the point is that validate prints no
    // banner even without --quiet. A script can then read its one line directly.
    EXPECT_EQ(onStore({"validate"}).outLines(), Lines{"OK"});
    const Lines quiet = onStore({"--quiet", "list"}).outLines();
    ASSERT_FALSE(quiet.empty());
    EXPECT_TRUE(quiet[0].starts_with("id................: ")) << quiet[0];
}

TEST_F(OcstoolCommandsTest, CreateWritesAnEmptyPrivateStore) {
    const ProcessResult created = onStore({"create"});
    EXPECT_EQ(created.exitCode, 0);
    EXPECT_EQ(afterBanner(created), Lines{"Created certstore " + store_});
    // Owner read and write and nothing for group or others, since the file is going to hold
    // private keys.
    EXPECT_EQ(fileMode(store_), 0600u);
    const std::string bytes = cryptotest::readFile(store_);
    // Together these two checks fix the shape of an empty store: what follows the first 98 bytes
    // is longer than 16 bytes and a whole multiple of 16. The smallest size that passes is 98 + 32
    // = 130 bytes.
    ASSERT_GT(bytes.size(), 98u + 16u);
    EXPECT_EQ((bytes.size() - 98) % 16, 0u);

    const Lines list = listing();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].starts_with("id................: {")) << list[0];
    // The value has 38 characters including the opening brace, the length of a 36-character
    // hyphenated UUID in braces. The id differs from store to store, so its length and first
    // character are checked and not its value.
    EXPECT_EQ(list[0].size(), std::string("id................: ").size() + 38);
    EXPECT_EQ(list[1], "fileName..........: " + store_);
    EXPECT_EQ(list[2], "version...........: 1");
    EXPECT_EQ(list[3], "0 CERTIFICATES");

    // --quiet: nothing at all on success.
    const std::string quiet = folder_.file("quiet.ocs");
    // No --pass is given here, so this also shows that a store can be created without a password
    // and that validate accepts it when the password is left out again.
    const ProcessResult silent = tool({quiet, "--quiet", "create"});
    EXPECT_EQ(silent.exitCode, 0);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(tool({quiet, "validate"}).exitCode, 0);
}

TEST_F(OcstoolCommandsTest, CreateRefusesWhatItCannotOrMustNotWrite) {
    makeStore();
    // The bytes are kept to prove that a refused create leaves the existing file exactly as it
    // was; an exit code alone would not show a rewrite.
    const std::string before = cryptotest::readFile(store_);
    const ProcessResult existing = onStore({"create"});
    EXPECT_EQ(existing.exitCode, 10);
    const Lines lines = afterBanner(existing);
    // An existing file gives two lines, first one that names the store, whose wording is left
    // open, and then the general failure. The refusals further down give the general line alone.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(store_));
    EXPECT_EQ(lines[1], "ERROR: failed to create certstore");
    EXPECT_EQ(cryptotest::readFile(store_), before);
    // Even with another password, and quietly.
    EXPECT_EQ(tool({store_, "--quiet", "create"}).exitCode, 10);
    EXPECT_EQ(cryptotest::readFile(store_), before);

    // A password of odd length or with a non-hex digit, and a missing folder:
    // nothing is left behind.
    const std::string fresh = folder_.file("fresh.ocs");
    // ABC has three digits and so cannot be split into bytes, 0G has a digit outside 0-9 and A-F,
    // and the last path lies in a folder that was not created.
    const std::vector<std::vector<std::string>> refused = {
        {fresh, "--pass:ABC", "create"}, {fresh, "--pass:0G", "create"}, {folder_.file("missing/s.ocs"), "create"}};
    for (const std::vector<std::string>& args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProcessResult result = tool(args);
        EXPECT_EQ(result.exitCode, 10);
        EXPECT_EQ(afterBanner(result), Lines{"ERROR: failed to create certstore"});
        // access() returns 0 when the path exists, so a non-zero result means that no half-made
        // store file was left under this name.
        EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
    }
}

TEST_F(OcstoolCommandsTest, ListDescriptorPemAndShowReportTheStore) {
    makeStore();
    const Lines list = listing();
    // Four header lines and one for each of the three elements that makeStore puts in.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[3], "3 CERTIFICATES");
    // The tags are one string, printed as it was given: the comma, the space and the semicolon are
    // neither split nor normalised.
    EXPECT_EQ(list[4], "\tec  (CERTIFICATE  + PRIVATE KEY) [a, b;c]");
    EXPECT_EQ(list[5], "\trsa  (CERTIFICATE ONLY) []");
    EXPECT_EQ(list[6], "\tchain  (CERTIFICATE ONLY) [tls]");

    // descriptor: one compact line that a JSON reader takes as it is.
    const ProcessResult described = onStore({"--quiet", "descriptor"});
    EXPECT_EQ(described.exitCode, 0);
    EXPECT_EQ(described.outLines().size(), 1u);
    const nlohmann::json descriptor = descriptorOf(described);
    ASSERT_TRUE(descriptor.is_object()) << described.out;
    // dump() without arguments writes compact JSON with the keys in sorted order. Equality with
    // the raw output therefore proves that the tool prints no extra spaces, keeps the same key
    // order and ends with exactly one newline.
    EXPECT_EQ(described.out, descriptor.dump() + "\n");
    Lines keys;
    for (const auto& item : descriptor.items()) {
        keys.push_back(item.key());
    }
    // The JSON library's default object type keeps its keys sorted, so this list has to be
    // alphabetical. A new top-level field in the descriptor must be added here in its sorted
    // place.
    EXPECT_EQ(keys, (Lines{"certificates", "fileName", "flags", "id", "kvp", "version"}));
    // Elements keep the order of the listing, so index 0 is ec, the one element of this store with
    // a private key.
    EXPECT_EQ(descriptor["certificates"][0]["hasPrivateKey"], true);
    EXPECT_EQ(descriptor["certificates"][0]["certificatePem"], Pki::get().text("ec.pem"));
    // The field name hasPrivateKey does not match this search, which is case-sensitive and
    // contains a space, so a hit would mean key text in the output.
    EXPECT_EQ(described.out.find("PRIVATE KEY"), std::string::npos);

    // pem: the certificate text exactly, so it can be piped to openssl.
    const ProcessResult pem = onStore({"--quiet", "pem", "chain"});
    EXPECT_EQ(pem.exitCode, 0);
    // The comparison covers the whole of standard output, so even one extra newline after the
    // certificate would fail.
    EXPECT_EQ(pem.out, Pki::get().text("chain.pem"));

    // show: one block per certificate of the element.
    const ProcessResult shown = onStore({"--quiet", "show", "chain"});
    EXPECT_EQ(shown.exitCode, 0);
    const Lines blocks = shown.outLines();
    // Two certificates of 9 lines each with one separator line between them make 19. The second
    // block starts at index 10, so its field n is at n + 10, and no separator follows the last
    // block.
    ASSERT_EQ(blocks.size(), 19u);
    EXPECT_EQ(blocks[0], "index............: [0]");
    EXPECT_EQ(blocks[1], "id...............: [chain]");
    // The leaf's serial number is fixed in the test certificates and can be compared in full. For
    // the CA below, just the 20 characters of the label and the opening bracket are checked.
    EXPECT_EQ(blocks[2], "serial...........: [0B:0C]");
    EXPECT_EQ(blocks[3], "subject..........: [/CN=ocstool-leaf]");
    EXPECT_EQ(blocks[4], "issuer...........: [/CN=ocstool-ca]");
    EXPECT_EQ(blocks[5], "selfSigned.......: [0]");
    // openssl x509 -req without extensions signs a version 1 certificate.
    EXPECT_EQ(blocks[6], "version..........: [1]");
    EXPECT_TRUE(blocks[7].starts_with("notBefore........: [") && blocks[7].ends_with(" GMT]")) << blocks[7];
    EXPECT_TRUE(blocks[8].starts_with("notAfter.........: [") && blocks[8].ends_with(" GMT]")) << blocks[8];
    EXPECT_EQ(blocks[9], std::string(28, '*'));
    EXPECT_EQ(blocks[10], "index............: [1]");
    EXPECT_EQ(blocks[12].substr(0, 20), "serial...........: [");
    EXPECT_EQ(blocks[13], "subject..........: [/CN=ocstool-ca]");
    // Subject and issuer differ in the leaf, which gives 0 above; the CA signed itself and gives
    // 1.
    EXPECT_EQ(blocks[15], "selfSigned.......: [1]");
    EXPECT_EQ(blocks[16], "version..........: [3]");
}

TEST_F(OcstoolCommandsTest, MissingElementsAndUnopenedStores) {
    makeStore();
    const std::string p = std::string("--pass:") + kPassword;
    // Each kind of failure has its own code: 6 for an element that cannot be read out, 5 for a
    // failed removal, 4 for a failed save and 11 for a store that does not open. A wrong password,
    // a missing one and an absent file all give the same 11 and the same line. --quiet drops the
    // error line but keeps the code. pem prints nothing for an unknown id even without --quiet, so
    // an error line cannot be mistaken for certificate text.
    const std::vector<CommandCase> cases = {
        {{store_, p, "pem", "nope"}, 6, {}},
        {{store_, p, "show", "nope"}, 6, {"ERROR: cannot locate certificate"}},
        {{store_, p, "--quiet", "show", "nope"}, 6, {}},
        {{store_, p, "del", "nope"}, 5, {"ERROR: failed to remove data"}},
        {{store_, p, "tagset", "nope"}, 4, {"ERROR: failed to save data"}},
        {{store_, "--pass:00", "list"}, 11, {"ERROR: failed to open certstore"}},
        {{store_, "list"}, 11, {"ERROR: failed to open certstore"}},
        {{folder_.file("absent.ocs"), "descriptor"}, 11, {"ERROR: failed to open certstore"}},
        {{folder_.file("absent.ocs"), "--quiet", "list"}, 11, {}},
    };
    expectCases(cases, false);
}

TEST_F(OcstoolCommandsTest, AddReadsCertificateAndKeyFiles) {
    ASSERT_EQ(onStore({"--quiet", "create"}).exitCode, 0);
    // Exit 1 means that an argument after the id is missing, whereas a missing id gives 2. Exit 3
    // means that a file is absent or empty, and 4 that it was read but its content was not
    // accepted, such as a key given in place of a certificate. The --tags option is accepted after
    // the operation's own arguments.
    const std::vector<CommandCase> cases = {
        {{"add", "x"}, 1, withUsage({"ERROR: no certificate file provided"})},
        {{"add", "x", pki("absent.pem")}, 3, {"ERROR: cannot read certificate from " + pki("absent.pem")}},
        {{"add", "x", pki("empty.bin")}, 3, {"ERROR: cannot read certificate from " + pki("empty.bin")}},
        {{"add", "x", pki("ec.pem"), pki("absent.key")},
         3,
         {"ERROR: cannot read private key from " + pki("absent.key")}},
        {{"add", "x", pki("notpem.txt")}, 4, {"ERROR: failed to save data"}},
        {{"add", "x", pki("ec.key")}, 4, {"ERROR: failed to save data"}},
        {{"add", "x", pki("ec.pem"), pki("ec.key"), "--tags:one two"}, 0, {"added/updated certificate for x"}},
        {{"add", "y", pki("rsa.pem"), pki("rsa.key")}, 0, {"added/updated certificate for y"}},
    };
    expectCases(cases);
    const Lines added = listing();
    ASSERT_EQ(added.size(), 6u);
    EXPECT_EQ(added[3], "2 CERTIFICATES");
    EXPECT_EQ(added[4], "\tx  (CERTIFICATE  + PRIVATE KEY) [one two]");
    EXPECT_EQ(added[5], "\ty  (CERTIFICATE  + PRIVATE KEY) []");

    // Adding x again without a key or tags drops both and keeps its place.
    ASSERT_EQ(onStore({"add", "x", pki("leaf.pem")}).exitCode, 0);
    const Lines list = listing();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[4], "\tx  (CERTIFICATE ONLY) []");
    EXPECT_EQ(onStore({"--quiet", "pem", "x"}).out, Pki::get().text("leaf.pem"));
}

// A key file whose DSA numbers pass their bounds is refused, under every PEM
// name OpenSSL reads a key from, with the bound named, exit 4 as for a bundle
// refused, and the store file is not touched; before, the key was stored
// unexamined and every use decoded it for seconds to minutes. A genuinely
// encrypted PKCS#8 key is stored as before, and so is a P-256 key spelled
// out by its parameters.
TEST_F(OcstoolCommandsTest, AddRefusesAKeyPastItsBounds) {
    makeStore();
    const std::string before = cryptotest::readFile(store_);
    // The same kind of oversized key is built in two encodings, as PKCS#8 and as DSA's own
    // structure, because a PEM key file can hold either.
    const cryptotest::Bytes oversized = cryptotest::der::dsaPrivateKeyInfo(16000, 256, 16000, 16000);
    const cryptotest::Bytes ownForm = cryptotest::der::dsaOwnPrivateKey(16000, 256, 16000, 16000, 200);
    const std::string key = folder_.file("dsa.key");
    // The label varies while the oversized p stays the same, so a check that trusts the label,
    // compares it case-sensitively or looks at the first PEM block alone would let one of these
    // through. In the last case a certificate stands before the key.
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"PKCS#8", cryptotest::pemBlock("PRIVATE KEY", oversized)},
        {"in the clear as an encrypted key", cryptotest::pemBlock("ENCRYPTED PRIVATE KEY", oversized)},
        {"its own structure, the name in small letters", cryptotest::pemBlock("dsa PRIVATE KEY", ownForm)},
        {"behind the certificate", Pki::get().text("ec.pem") + cryptotest::pemBlock("dSA PRIVATE KEY", oversized)},
    };
    // Decoding such a key could take minutes. The limit turns that into a failed check on the
    // signal below instead of a test run that hangs.
    ProcessOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Each round overwrites the same file, so the path in the expected message is the same for
        // all the cases.
        cryptotest::writeFile(key, c.text);
        const ProcessResult result = onStore({"add", "x", pki("ec.pem"), key}, bounded);
        EXPECT_EQ(result.signal, 0) << "still decoding";
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_EQ(afterBanner(result), Lines{"ERROR: the private key in " + key +
                                             " is refused: a DSA key whose p has 16000 bits, above the limit of 4096"});
        // This is checked inside the loop, so a case that changed the store is reported under its
        // own name.
        EXPECT_EQ(cryptotest::readFile(store_), before);
    }

    // The passphrase is used by openssl alone and is not given to ocstool, which therefore cannot
    // look inside this key. It has to accept the key as encrypted without examining its numbers.
    const std::string encrypted = folder_.file("encrypted.key");
    cryptotest::mustRun("openssl pkcs8 -topk8 -v2 aes256 -passout pass:x -in " + pki("ec.key") + " -out " +
                        encrypted);
    // The curve is written out as parameters and not as a name, a form that a strict check of key
    // sizes could reject by mistake. The certificate is made from the same key so that the two
    // belong together, and the key file of the cases above is overwritten.
    cryptotest::mustRun("openssl ecparam -name prime256v1 -param_enc explicit -genkey -out " + key +
                        " && openssl req -x509 -key " + key + " -subj /CN=explicit -days 2 -out " +
                        folder_.file("explicit.pem"));
    EXPECT_EQ(afterBanner(onStore({"add", "locked", pki("ec.pem"), encrypted})),
              Lines{"added/updated certificate for locked"});
    EXPECT_EQ(afterBanner(onStore({"add", "explicit", folder_.file("explicit.pem"), key})),
              Lines{"added/updated certificate for explicit"});
    const Lines list = listing();
    // makeStore already put three elements in, so the new lines are looked for anywhere in the
    // listing and not at a fixed index.
    EXPECT_THAT(list, ::testing::Contains("\tlocked  (CERTIFICATE  + PRIVATE KEY) []"));
    EXPECT_THAT(list, ::testing::Contains("\texplicit  (CERTIFICATE  + PRIVATE KEY) []"));
}

// A certificate file that also holds its private key: the store (read by the
// independent python reader) keeps the certificate alone unless the key is
// named as the key file, and neither pem nor descriptor prints the key.
TEST_F(OcstoolCommandsTest, ACertificateFileWithItsKeyIsStoredWithoutIt) {
    ASSERT_EQ(onStore({"--quiet", "create"}).exitCode, 0);
    const std::string combined = folder_.file("combined.pem");
    cryptotest::writeFile(combined, Pki::get().text("ec.pem") + Pki::get().text("ec.key"));
    const ProcessResult added = onStore({"add", "c", combined});
    EXPECT_EQ(added.exitCode, 0);
    // Leaving the key out is a warning and not an error: the exit code stays 0 and the line that
    // reports success comes first.
    EXPECT_EQ(afterBanner(added),
              (Lines{"added/updated certificate for c",
                     "WARNING: the private key in " + combined +
                         " was not stored: a certificate text keeps certificates only. To store the key, name a key "
                         "file (the same file will do): ocstool <file_name> add c <certificate_pem_file> "
                         "<private_key_pem_file>"}));
    EXPECT_EQ(listing()[4], "\tc  (CERTIFICATE ONLY) []");
    // The store is read again at every call, so the same lambda serves before and after the second
    // add. Index 0 is right because c is the one element in this store.
    const auto storedElement = [&] {
        const ProcessResult read = storeScript({"read", store_, kPassword});
        return nlohmann::json::parse(read.out, nullptr, false)["document"]["certificates"][0];
    };
    EXPECT_EQ(storedElement()["certificatePem"], Pki::get().text("ec.pem"));
    EXPECT_EQ(storedElement()["privateKeyPem"], "");

    // The same file serves as certificate and as key. The key now goes into its own field, and the
    // certificate text must still come out without it.
    ASSERT_EQ(onStore({"add", "c", combined, combined}).exitCode, 0);
    EXPECT_EQ(listing()[4], "\tc  (CERTIFICATE  + PRIVATE KEY) []");
    EXPECT_EQ(storedElement()["certificatePem"], Pki::get().text("ec.pem"));
    EXPECT_EQ(onStore({"--quiet", "pem", "c"}).out, Pki::get().text("ec.pem"));
    EXPECT_EQ(onStore({"descriptor"}).out.find("PRIVATE KEY-----"), std::string::npos);
}

TEST_F(OcstoolCommandsTest, AddP12UnpacksBundles) {
    ASSERT_EQ(onStore({"--quiet", "create"}).exitCode, 0);
    // The codes separate the stages: 1 for no file argument, 3 for a file that cannot be opened, 9
    // for one that is empty or not a regular file, and 4 for content that does not load. An empty
    // name makes folder_.file return the folder itself, which is how a directory is passed. The
    // last two cases show a bundle that opens with its password and one that needs none on the
    // command line.
    const std::vector<CommandCase> cases = {
        {{"addp12", "b"}, 1, withUsage({"ERROR: no P12 file provided"})},
        {{"addp12", "b", pki("absent.p12")}, 3, {"ERROR: cannot open p12 from " + pki("absent.p12")}},
        {{"addp12", "b", pki("empty.bin")}, 9, {}},
        {{"addp12", "b", folder_.file("")}, 9, {"ERROR: cannot read p12 from " + folder_.file("") + ": not a regular file"}},
        {{"addp12", "b", pki("garbage.bin")}, 4,
         {"ERROR: cannot load the PKCS#12 bundle " + pki("garbage.bin") + ": not a PKCS#12 bundle"}},
        {{"addp12", "b", pki("bundle.p12"), "wrong"}, 4,
         {"ERROR: cannot load the PKCS#12 bundle " + pki("bundle.p12") +
          ": the password is wrong: the bundle's MAC does not match it"}},
        {{"addp12", "b", pki("bundle.p12"), "p12secret", "--tags:p12"}, 0, {"added/updated certificate for b"}},
        {{"addp12", "o", pki("open.p12")}, 0, {"added/updated certificate for o"}},
    };
    expectCases(cases);
    const Lines list = listing();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[4], "\tb  (CERTIFICATE  + PRIVATE KEY) [p12]");
    EXPECT_EQ(list[5], "\to  (CERTIFICATE  + PRIVATE KEY) []");
    // The certificate left the bundle in binary form, so equality means that the PEM text written
    // from it is the same as the original file's.
    EXPECT_EQ(onStore({"--quiet", "pem", "b"}).out, Pki::get().text("ec.pem"));

    // Why a bundle does not open shows on standard error: a wrong or missing
    // password is told apart from a file that is no bundle.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } reasons[] = {
        {{"addp12", "x", pki("bundle.p12"), "wrong"}, "[the password is wrong: the bundle's MAC does not match it]"},
        {{"addp12", "x", pki("bundle.p12")}, "[the bundle needs a password: its MAC matches neither"},
        {{"addp12", "x", pki("garbage.bin"), "p12secret"}, "[not a PKCS#12 bundle]"},
    };
    for (const auto& r : reasons) {
        const ProcessResult result = onStore(r.args);
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_THAT(result.err, HasSubstr(r.reason));
    }
}

TEST_F(OcstoolCommandsTest, ImportCopiesAnElementFromAnotherStore) {
    makeStore();
    const std::string source = folder_.file("source.ocs");
    // The source store has a password of its own, so the import has to open each store with the
    // right one of the two.
    const std::string sourcePassword = "99887766";
    ASSERT_EQ(tool({source, "--pass:" + sourcePassword, "--quiet", "create"}).exitCode, 0);
    ASSERT_EQ(tool({source, "--pass:" + sourcePassword, "--quiet", "add", "k", pki("leaf.pem"), pki("leaf.key"),
                    "--tags:from-source"})
                  .exitCode,
              0);
    // A wrong source password, an unknown source id and an absent source file all end in the same
    // line and exit 4. The two good imports from the other store differ only in --tags: without it
    // the source's tags come along, with it they are replaced. The last case names the store
    // itself as the source, so reading from and writing to the same file in one command has to
    // work.
    const std::vector<CommandCase> cases = {
        {{"import", "n"}, 1, withUsage({"ERROR: no srcId file provided"})},
        {{"import", "n", "k"}, 1, withUsage({"ERROR: no srcFile file provided"})},
        {{"import", "n", "k", source, "00"}, 4, {"ERROR: failed to save data"}},
        {{"import", "n", "absent", source, sourcePassword}, 4, {"ERROR: failed to save data"}},
        {{"import", "n", "k", folder_.file("absent.ocs"), sourcePassword}, 4, {"ERROR: failed to save data"}},
        {{"import", "copied", "k", source, sourcePassword}, 0, {"added/updated certificate for copied from " + source}},
        {{"import", "retagged", "k", source, sourcePassword, "--tags:mine"},
         0,
         {"added/updated certificate for retagged from " + source}},
        // An element without a key replaces one that had a key.
        {{"import", "ec", "rsa", store_, kPassword}, 0, {"added/updated certificate for ec from " + store_}},
    };
    expectCases(cases);
    const Lines list = listing();
    // Four header lines, the three elements of makeStore and the two new ones. The import into ec
    // adds no line because it replaces an existing element.
    ASSERT_EQ(list.size(), 9u);
    // The tags of the old ec are gone as well as its key, because without --tags they are copied
    // from rsa, which has none.
    EXPECT_EQ(list[4], "\tec  (CERTIFICATE ONLY) []");
    EXPECT_EQ(list[7], "\tcopied  (CERTIFICATE  + PRIVATE KEY) [from-source]");
    EXPECT_EQ(list[8], "\tretagged  (CERTIFICATE  + PRIVATE KEY) [mine]");
    EXPECT_EQ(onStore({"--quiet", "pem", "copied"}).out, Pki::get().text("leaf.pem"));
    EXPECT_EQ(onStore({"--quiet", "pem", "ec"}).out, Pki::get().text("rsa.pem"));
}

TEST_F(OcstoolCommandsTest, TagsetAndDelEditElements) {
    makeStore();
    const ProcessResult tagged = onStore({"tagset", "rsa", "--tags:x;y"});
    EXPECT_EQ(tagged.exitCode, 0);
    EXPECT_EQ(afterBanner(tagged), Lines{"updated certificate tags for rsa"});
    EXPECT_EQ(listing()[5], "\trsa  (CERTIFICATE ONLY) [x;y]");
    // tagset without --tags clears the tags; it does not leave the old ones in place.
    ASSERT_EQ(onStore({"--quiet", "tagset", "rsa"}).exitCode, 0);
    EXPECT_EQ(listing()[5], "\trsa  (CERTIFICATE ONLY) []");

    const ProcessResult removed = onStore({"del", "rsa"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(afterBanner(removed), Lines{"removed certificate and key for rsa"});
    const Lines list = listing();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[3], "2 CERTIFICATES");
    // Removing the middle element moves chain up from index 6 to 5 and leaves the tags and keys of
    // the others as they were.
    EXPECT_EQ(list[4], "\tec  (CERTIFICATE  + PRIVATE KEY) [a, b;c]");
    EXPECT_EQ(list[5], "\tchain  (CERTIFICATE ONLY) [tls]");
}

TEST_F(OcstoolCommandsTest, LaterOptionValuesWin) {
    ASSERT_EQ(onStore({"--quiet", "create"}).exitCode, 0);
    // The two runs mirror each other. The right password given last opens the store, and given
    // first it does not, so the last value counts and the tool does not simply try both. Options
    // may also stand before the file name.
    EXPECT_EQ(tool({"--pass:00", store_, "--pass:" + std::string(kPassword), "--quiet", "list"}).exitCode, 0);
    EXPECT_EQ(tool({"--pass:" + std::string(kPassword), store_, "--pass:00", "--quiet", "list"}).exitCode, 11);
    ASSERT_EQ(onStore({"--tags:first", "add", "e", pki("ec.pem"), "--tags:second"}).exitCode, 0);
    EXPECT_EQ(listing()[4], "\te  (CERTIFICATE ONLY) [second]");
}

// Log lines go to standard error and never carry the password; standard
// output holds only the tool's own lines.
TEST_F(OcstoolCommandsTest, PasswordsNeverAppearAndLogsStayOnStandardError) {
    makeStore();
    // Twenty hexadecimal digits are long enough that a match in the output would hardly be chance.
    const std::string wrong = "FEDCBA9876543210FEDC";
    const std::vector<std::vector<std::string>> runs = {
        {store_, "--pass:" + wrong, "list"},
        {store_, "--pass:" + wrong, "validate"},
        {store_, "--pass:" + wrong, "add", "z", pki("ec.pem")},
        {store_, "--pass:" + std::string(kPassword), "add", "z", pki("notpem.txt")},
        {store_, "--pass:" + std::string(kPassword), "descriptor"},
        {folder_.file("odd.ocs"), "--pass:ABCDE", "create"},
    };
    // Without this flag the checks below would also pass if the tool logged nothing at all. At
    // least one run has to produce a log line for their silence to mean something.
    bool sawLogLine = false;
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProcessResult result = tool(args);
        // The password this run was given. (Another run's short one could
        // turn up by chance in the hexadecimal fingerprints a descriptor
        // lists.)
        const std::string secret = args[1].substr(std::string("--pass:").size());
        EXPECT_EQ(result.out.find(secret), std::string::npos);
        EXPECT_EQ(result.err.find(secret), std::string::npos);
        // The log tag may show up on standard error but not here, where a script reading the
        // output would take it for data.
        EXPECT_EQ(result.out.find("E/CertStore"), std::string::npos);
        sawLogLine = sawLogLine || result.err.find("E/CertStore") != std::string::npos;
    }
    EXPECT_TRUE(sawLogLine);
    // Private keys are stored, never shown.
    for (const char* operation : {"list", "descriptor"}) {
        // The search includes the dashes that end a PEM marker because list itself prints "+
        // PRIVATE KEY)" for an element with a key.
        EXPECT_EQ(onStore({operation}).out.find("PRIVATE KEY-----"), std::string::npos);
    }
}

// A FIFO given as any file the tool reads is refused at once with a line
// naming it, never waited on: nothing ever writes to these, so a reader that
// opened one would block for ever. The store stays as it was.
TEST_F(OcstoolCommandsTest, FifosAreRefusedNotWaitedOn) {
    makeStore();
    const std::string fifo = folder_.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string before = cryptotest::readFile(store_);
    ProcessOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        Lines expected;
        // This is the text standard error has to contain. It matters where the output line is a
        // general one, such as "failed to open certstore", and the log alone says that the file is
        // not regular.
        std::string logLine;
    };
    const std::string p = std::string("--pass:") + kPassword;
    const std::string notRegular = ": not a regular file";
    // The code follows the role of the file and not the fact that it is a FIFO: 3 for a
    // certificate, a key or the store under validate, 9 for a bundle, 4 for an import source, and
    // 11 for the store under the operations that have to open it.
    const Case cases[] = {
        {{store_, p, "add", "x", fifo}, 3, {"ERROR: cannot read certificate from " + fifo + notRegular}, ""},
        {{store_, p, "add", "x", pki("ec.pem"), fifo}, 3, {"ERROR: cannot read private key from " + fifo + notRegular},
         ""},
        {{store_, p, "addp12", "x", fifo, "p12secret"}, 9, {"ERROR: cannot read p12 from " + fifo + notRegular}, ""},
        {{store_, p, "import", "x", "ec", fifo, kPassword}, 4, {"ERROR: failed to save data"},
         "'" + fifo + "' is not a regular file"},
        {{fifo, p, "validate"}, 3, {"ERROR: certstore file not found or not readable" + notRegular}, ""},
        {{fifo, p, "list"}, 11, {"ERROR: failed to open certstore"}, "'" + fifo + "' is not a regular file"},
        {{fifo, p, "tagset", "ec", "--tags:t"}, 11, {"ERROR: failed to open certstore"},
         "'" + fifo + "' is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProcessResult result = tool(c.args, bounded);
        // A run that blocks on the FIFO is ended at the time limit and reports a signal, which
        // tells it apart from one that merely returns the wrong code.
        EXPECT_EQ(result.signal, 0) << "still waiting on the FIFO";
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(afterBanner(result), c.expected);
        EXPECT_THAT(result.err, HasSubstr(c.logLine));
    }
    EXPECT_EQ(cryptotest::readFile(store_), before);
}

// A bundle asking for billions of iterations of key derivation is refused
// before any derivation, naming the count, one whose key has oversized DSA
// numbers before the key is decoded, and one of megabytes of bags before
// they are parsed; the store is not touched, and ocstool's line says why.
// They took minutes and seconds before.
TEST_F(OcstoolCommandsTest, AddP12RefusesACostlyBundleAtOnce) {
    makeStore();
    const std::string before = cryptotest::readFile(store_);
    cryptotest::BundleCosts costs;
    // This is the largest signed 32-bit value, 2^31 - 1.
    costs.mac = 2147483647;
    const std::vector<std::uint8_t> der =
        cryptotest::buildBundle(Pki::get().text("ec.pem"), Pki::get().text("ec.key"), "p12secret", costs);
    // An empty result would mean that no bundle was built, and the tool would then refuse the file
    // for a reason this test is not about.
    ASSERT_FALSE(der.empty());
    const std::string file = folder_.file("costly.p12");
    cryptotest::writeFile(file, cryptotest::Bytes(der.begin(), der.end()));
    ProcessOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    const ProcessResult result = onStore({"addp12", "x", file, "p12secret"}, bounded);
    EXPECT_EQ(result.signal, 0) << "still deriving";
    EXPECT_EQ(result.exitCode, 4);
    // The work figure is two fifths of the iteration count, rounded up: 2147483647 * 2 / 5 gives
    // 858993459, about 107 times the limit of 8000000. The full sentence is compared, so a change
    // to the limit or to how the work is counted shows up here.
    EXPECT_EQ(afterBanner(result), Lines{"ERROR: cannot load the PKCS#12 bundle " + file +
                                         ": the bundle's MAC asks for 2147483647 iterations of the PKCS#12 key "
                                         "derivation with SHA-256 for 1 block: 858993459 units of key-derivation "
                                         "work, above the limit of 8000000 for a bundle"});
    EXPECT_THAT(result.err, HasSubstr("the bundle's MAC asks for 2147483647 iterations of the PKCS#12 key derivation "
                                      "with SHA-256 for 1 block: 858993459 units of key-derivation work, above the "
                                      "limit of 8000000 for a bundle"));

    cryptotest::BundleShape shape;
    shape.certificates = 3000;
    const std::vector<std::uint8_t> bags =
        cryptotest::buildShapedBundle(Pki::get().text("ec.pem"), Pki::get().text("ec.key"), shape);
    // The limit is 1048576 bytes, which is 1 << 20. If 3000 certificates came to less than that,
    // the refusal at the end would not be the one for size, so the premise is checked first.
    ASSERT_GT(bags.size(), std::size_t{1} << 20);
    // A key whose DSA numbers took OpenSSL seconds to decode (minutes for
    // larger ones), beside an unrelated certificate: refused before it is
    // decoded.
    cryptotest::BundleShape dsa;
    dsa.keyDer = cryptotest::der::dsaPrivateKeyInfo(16000, 256, 16000, 16000);
    // The key comes from the DER bytes in the shape, so no PEM key is passed.
    const std::vector<std::uint8_t> dsaBundle =
        cryptotest::buildShapedBundle(Pki::get().text("ec.pem"), std::string(), dsa);
    ASSERT_FALSE(dsaBundle.empty());
    cryptotest::writeFile(file, cryptotest::Bytes(dsaBundle.begin(), dsaBundle.end()));
    const ProcessResult oversized = onStore({"addp12", "x", file}, bounded);
    EXPECT_EQ(oversized.signal, 0) << "still decoding";
    EXPECT_EQ(oversized.exitCode, 4);
    EXPECT_EQ(afterBanner(oversized), Lines{"ERROR: cannot load the PKCS#12 bundle " + file +
                                            ": the bundle's private key is a DSA key whose p has 16000 bits, above "
                                            "the limit of 4096"});

    // The three bundles share one path. This one was built earlier but can be written only now,
    // after the run on the DSA bundle is over.
    cryptotest::writeFile(file, cryptotest::Bytes(bags.begin(), bags.end()));
    const ProcessResult large = onStore({"addp12", "x", file}, bounded);
    EXPECT_EQ(large.exitCode, 4);
    // The size is taken from the bytes just written, since the length of the generated bundle is
    // not a fixed number.
    EXPECT_THAT(large.err, HasSubstr("[the bundle is " + std::to_string(bags.size()) +
                                     " bytes, above the limit of 1048576]"));
    // One comparison after all three refusals covers them together, as none of them may write.
    EXPECT_EQ(cryptotest::readFile(store_), before);
}

// Trust bundles import: a keystore of 150 trusted certificates written as
// keytool writes one, and python's cryptography's bundle of a leaf, its key
// and 150 CAs. A bundle whose key belongs to none of its certificates is
// refused, and ocstool says so.
TEST_F(OcstoolCommandsTest, AddP12ImportsTrustBundlesAndRefusesAStrayKey) {
    makeStore();
    // An empty name gives the folder with its trailing separator, so file names can be appended to
    // it directly.
    const std::string d = folder_.file("");
    cryptotest::mustRun(cryptotest::keytoolTrustStoreCommand(d, "truststore.p12", 150));
    cryptotest::mustRun(cryptotest::pythonBundleCommand(d, d + "leaf-150.p12", pki("leaf.pem"), pki("leaf.key"), 150));
    // No leaf certificate is passed, just its key and 3 CAs, so the key matches nothing in the
    // bundle. That 3 is the count expected in the message below.
    cryptotest::mustRun(cryptotest::pythonBundleCommand(d, d + "stray-key.p12", std::string(), pki("leaf.key"), 3));
    ProcessOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    // The tag value begins with a dash and still has to be taken as a value and not as another
    // option. The bundle holds no key, so the element is listed further down as certificate only.
    EXPECT_EQ(afterBanner(onStore({"addp12", "roots", d + "truststore.p12", "changeit", "--tags:-ca"}, bounded)),
              Lines{"added/updated certificate for roots"});
    EXPECT_EQ(afterBanner(onStore({"addp12", "leaf", d + "leaf-150.p12", "secret"}, bounded)),
              Lines{"added/updated certificate for leaf"});
    // Of the 151 certificates in the bundle, the output is exactly the leaf and none of the 150
    // CAs.
    EXPECT_EQ(onStore({"--quiet", "pem", "leaf"}).out, Pki::get().text("leaf.pem"));
    const ProcessResult stray = onStore({"addp12", "stray", d + "stray-key.p12", "secret"}, bounded);
    EXPECT_EQ(stray.exitCode, 4);
    // This guards the index in the next check and also shows that the refusal is a single line.
    ASSERT_EQ(afterBanner(stray).size(), 1u);
    EXPECT_THAT(afterBanner(stray)[0], StartsWith("ERROR: cannot load the PKCS#12 bundle " + d + "stray-key.p12" +
                                                  ": the bundle's private key (EC) belongs to none of its 3 "
                                                  "certificates"));
    const Lines list = listing();
    EXPECT_NE(std::find(list.begin(), list.end(), "\troots  (CERTIFICATE ONLY) [-ca]"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "\tleaf  (CERTIFICATE  + PRIVATE KEY) []"), list.end());
    EXPECT_EQ(std::find(list.begin(), list.end(), "\tstray  (CERTIFICATE  + PRIVATE KEY) []"), list.end());
}

// A store file name that is a symbolic link is followed: create through a
// link to a missing file makes that file, edits through the link change the
// file it names and leave the link a link, and create through a link to an
// existing store refuses to replace it.
TEST_F(OcstoolCommandsTest, AStoreNameThatIsALinkIsFollowed) {
    ASSERT_EQ(::mkdir(folder_.file("disk2").c_str(), 0700), 0);
    const std::string real = folder_.file("disk2/store.ocs");
    // The target is relative, so it is resolved from the folder that holds the link and not from
    // the working directory. Nothing exists at the target yet: the link dangles until makeStore
    // creates the store through it.
    ASSERT_EQ(::symlink("disk2/store.ocs", store_.c_str()), 0);
    const auto isLink = [&] {
        struct stat status {};
        // lstat reports on the link itself; stat would follow it and describe the store file, and
        // the check could then not succeed.
        return ::lstat(store_.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    };
    makeStore();
    EXPECT_TRUE(isLink());
    // The private mode has to be on the file that the link names, as that is where the data lies.
    EXPECT_EQ(fileMode(real), 0600u);
    // Two edits of different kinds go through the link. A save that replaced the name given, and
    // not the file behind it, would turn the link into a plain file, which the next check would
    // catch.
    ASSERT_EQ(onStore({"--quiet", "tagset", "rsa", "--tags:moved"}).exitCode, 0);
    ASSERT_EQ(onStore({"--quiet", "del", "chain"}).exitCode, 0);
    EXPECT_TRUE(isLink());
    // The store is the one entry, so the edits left no temporary or backup file beside it.
    EXPECT_EQ(testsupport::folderEntries(folder_.file("disk2")), std::vector<std::string>{"store.ocs"});

    const ProcessResult direct = tool({real, std::string("--pass:") + kPassword, "list"});
    // The id is read through the link and the listing through the real path, so equality proves
    // that both names lead to the same store. The file name line shows the path as it was given,
    // not the link. Two elements remain because chain was deleted above, and rsa carries its new
    // tag.
    EXPECT_EQ(afterBanner(direct), (Lines{"id................: " + descriptorOf(onStore({"--quiet", "descriptor"}))["id"]
                                                                      .get<std::string>(),
                                          "fileName..........: " + real, "version...........: 1", "2 CERTIFICATES",
                                          "\tec  (CERTIFICATE  + PRIVATE KEY) [a, b;c]",
                                          "\trsa  (CERTIFICATE ONLY) [moved]"}));
    const std::string before = cryptotest::readFile(real);
    // The link now leads to an existing store, so create must refuse with 10, as it does for a
    // plain file, and must replace neither the file nor the link.
    EXPECT_EQ(onStore({"create"}).exitCode, 10);
    EXPECT_EQ(cryptotest::readFile(real), before);
    EXPECT_TRUE(isLink());
}

}  // namespace
}  // namespace tooltest
