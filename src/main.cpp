// Demo control (in progress).
#include "main.h"
#include <cstddef>

pid_t pid;
long long starttime;
float t_time;
float dude;

long long ms_from_timeval(const struct timeval &tv) {
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}
long long wall_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return ms_from_timeval(tv);
}
long long (*clock_reading)() = wall_clock_ms;
double getTime() {
    return (double)(clock_reading() - starttime);
}
void key(unsigned char) {}
void initGL() {}
void load_textures() {}
void drawGLScene() {}
int plovika_main() {
    return 0;
}
