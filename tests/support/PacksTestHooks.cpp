// Test hooks of brimble-packs, compiled into the program only when BRIMBLE_TEST_HOOKS is
// on (development and test builds; the package build turns it off).
#include <QString>

namespace brimble::packscli {

// BRIMBLE_TEST_KILL_AT=STEP[:PACK_ID]: the install step at which the program ends itself
// abruptly, as a power cut or a killed app would; empty for none.
QString testKillAt()
{
    return qEnvironmentVariable("BRIMBLE_TEST_KILL_AT");
}

} // namespace brimble::packscli
