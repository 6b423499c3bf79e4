// The group tests' names for the stand-in engine of tests/support.
#pragma once

#include "support/GroupEngineStandIn.h"

namespace grouptest {

using testsupport::Bytes;
using testsupport::Event;
using testsupport::EventRecorder;
using testsupport::FakeConnection;
using testsupport::FakeGroupEngine;
using testsupport::FakeRelayLink;
using testsupport::fromHex;

}  // namespace grouptest
