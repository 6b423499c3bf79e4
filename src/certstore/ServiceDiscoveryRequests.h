// Requests to the platform's own service discovery, made by discovery when
// it starts and stops. Linux has no such service: each request writes a
// fatal line "<function> not defined for this platform" under
// "====OndrixInterface====" when a logger exists. Not exported; any thread.
#pragma once

void PlatformRequestBeginServiceDiscovery();
void PlatformRequestEndServiceDiscovery();
