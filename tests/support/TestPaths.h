// Paths of the programs, libraries, scripts and folders that test programs
// run or read, set by the build for the programs that name them
// (ondrix_test_paths in cmake/OndrixTargets.cmake). A small file generated
// for each such program defines them, rather than the compile line: the test
// sources then compile the same in every checkout and build folder, and stay
// in the compiler cache. A program may use only the names its build sets.
#pragma once

namespace testpaths {

extern const char* const kNetTestDir;             // tests/net, with the python3 peers
extern const char* const kQuicPeerProgram;        // tests/net: quic_peer, the QUIC relay server
extern const char* const kRelayTestDir;           // tests/relay, with the python3 test relay
extern const char* const kTestCodecModule;        // the working test codec module
extern const char* const kTestCodecModuleDir;     // the folder that holds it
extern const char* const kTestModuleNoEntry;      // a module without the entry point
extern const char* const kTestModuleEntryFails;   // a module whose entry point fails
extern const char* const kOndrixSharedLibrary;    // libondrix.so
extern const char* const kOndrixPublicHeader;     // include/ondrix/ondrix.h
extern const char* const kHostGuide;              // docs/host-guide.md
extern const char* const kSignedWaveScript;       // tests/support/signed_wave.py
extern const char* const kOcstoolProgram;         // ocstool
extern const char* const kCertStoreFileScript;    // tests/tools/ocstool/certstore_file.py
extern const char* const kMelpeDumpProgram;       // melpe-dump
extern const char* const kMelpeTrainProgram;      // melpe-train
extern const char* const kMelpeCodecProgram;      // melpe-codec
extern const char* const kMelpeQualityScript;     // scripts/melpe-quality.py
extern const char* const kMelpeSubsetDir;         // data/melpe/subset
extern const char* const kMelpeGoldenDir;         // data/melpe/golden
extern const char* const kTestHostProgram;        // ondrix_test_host
extern const char* const kGroupPeerScript;        // tests/host/group_peer.py
extern const char* const kSapPeerScript;          // tests/discovery/sap_peer.py
extern const char* const kDevicePeerScript;       // tests/discovery/device_peer.py
extern const char* const kDocumentServerScript;   // tests/discovery/document_server.py
extern const char* const kTalkHostProgram;        // examples/talk-host: talk-host
extern const char* const kTalkDemoScript;         // examples/talk-host/talk-demo.sh
extern const char* const kTalkDemoSpeech;         // the speech file the demo transmits
extern const char* const kCmakeProgram;           // the cmake that configured this build
extern const char* const kBuildDir;               // this build's folder
extern const char* const kFirstHostSource;        // docs/first-host.c
extern const char* const kHostBuildFlags;         // what a host of this build's library adds to cc
extern const char* const kSqliteHostScript;       // tests/host/sqlite_host.py
extern const char* const kSanitizerRuntimes;      // what python3 preloads to load this build's library

}  // namespace testpaths
