// vrx_demo: what "./vrx.sh run" shows while the engine is not built yet.
// It grows with each piece that works; today it reports the build and
// exercises the shared helpers.
#include <cstdio>

#include "foundation/util/byteorder.h"
#include "foundation/util/exit_status.h"

int main() {
    unsigned char frame[4];
    vrx::store_be32(frame, 0x0000FF01u);
    std::printf("vrx: the engine is not built yet.\n");
    std::printf("shared helpers: be32(0xFF01) = %02x %02x %02x %02x, exit(-1) = %d, "
                "exit_count(300) = %d\n",
                frame[0], frame[1], frame[2], frame[3], vrx::exit_status(-1),
                vrx::exit_count(300));
    return 0;
}
