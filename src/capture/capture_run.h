#pragma once
// tarnex-capture's command line on the Linux backend.

namespace tarnex::capture {

// The whole program: options, the capture of each card, the files, the
// summary. Returns only for --help, --version and bad options; every other
// way out ends the run through the platform, the cards put back.
int capture_main(int argc, char** argv);

}  // namespace tarnex::capture
