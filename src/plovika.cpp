#include "main.h"

int main() {
    return plovika_main();
}
