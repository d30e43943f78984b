// SPDX-License-Identifier: MIT
// Demo control: owns plovika_main, which puts the options, the processes, the window and the
// scene (scene.cpp) together, and the Escape key's hook.
#include "main.h"

#include "capture.h"
#include "datadir.h"
#include "message.h"
#include "options.h"
#include "processes.h"
#include "png_load.h"
#include "preview.h"
#include "screensaver_bus.h"
#include "sound.h"
#include "tune_file.h"
#include "util.h"
#include "vorbis.h"
#include "xlib.h"

#include <GL/gl.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The module's own state, in one record.
struct EntryState {
    // The window's own present, until the first frame has gone through it: a start that crashes
    // up to there is one the music process says (start_failure_line).
    void (*window_present)();
};
static EntryState entry;

static void present_first_frame() {
    entry.window_present();
    // A driver that could not find the memory for the pictures or the frame draws black, and
    // says so only here.
    bool out_of_memory = false;
    for (GLenum e; (e = glGetError()) != GL_NO_ERROR;)
        out_of_memory |= e == GL_OUT_OF_MEMORY;
    if (out_of_memory)
        end_failed_start("the GL driver ran out of memory for the first frame");
    tell_music_stage(STAGE_DRAWING);
    FrameDriver driver = frame_driver();
    driver.present = entry.window_present;
    use_frame_driver(driver);
}

void key(unsigned char k) {
    if (k == 27) {
        if (peer_pid > 0)
            kill(peer_pid, SIGINT);
        exit(0);
    }
}

// The span played, the same in both processes: a loop without --to ends with the tune. Learnt
// before the split, while no window waits for it: the tune's reader keeps what a hostile tune
// costs to a few times its length, and a FIFO is refused without a wait. 0, or 2 for a loop
// without an end after --from.
static int learn_span(const Options &options, long long *from_ms, long long *to_ms) {
    *from_ms = llround(options.from * 1000);
    *to_ms = -1;
    const char *why = nullptr;
    if (options.to_given)
        *to_ms = llround(options.to * 1000);
    else if (options.loop)
        *to_ms = tune_length_ms(music_path, -1, &why);
    if (options.loop && *to_ms <= *from_ms) {
        if (*to_ms < 0)
            say_plovika("--loop needs an end after --from: give --to (the tune %s has no length "
                        "here: %s)",
                        music_path, why);
        else
            say_plovika("--loop needs an end after --from: give --to (the tune ends before "
                        "--from)");
        return 2;
    }
    return 0;
}

// The render process's part: the window, the clock started by the music's first sample, the
// frames until the demo ends.
[[noreturn]] static void run_window(const Options &options, long long from_ms, long long to_ms) {
    // The preview's window is managed and of the size asked for; its pictures are reloaded by
    // the thread that decodes them now.
    int width = options.preview ? options.width : 640;
    int height = options.preview ? options.height : 480;
    if (options.preview)
        keep_picture_thread();
    // Decoding overlaps opening the display and loading the GL driver.
    tell_music_stage(STAGE_WINDOW);
    start_scene_picture_decoding();
    if (!createGLWindow("PLOVIKA", width, height, !options.windowed && !options.preview))
        end_render_process(RENDER_NO_WINDOW);
    inhibit_session_screen_saver();
    tell_music_stage(STAGE_FIRST_FRAME);
    // The first frame shows from_ms, with the scene as the frames before it would have left it.
    FrameDriver window = frame_driver();
    window.start = music_go(window.clock()) - from_ms;
    entry.window_present = window.present;
    window.present = present_first_frame;
    use_frame_driver(window);
    if (from_ms > 0)
        prepare_scene_at((double)from_ms);
    keep_span(from_ms, to_ms, options.loop);
    // The preview starts where --from says; its own keys move it from there.
    if (options.preview)
        preview_start();
    glMainLoop("PLOVIKA", width, height);
    end_render_process(RENDER_ENDED);
}

int plovika_main(int argc, char **argv) {
    // Status lines must reach a file or pipe even though the process ends by a signal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    // A relative OUT names a place seen from where the program was started.
    std::string out = options.capture ? absolute_path(options.capture) : "";
    // Chosen before the split, so that the music process inherits the choice, and before the
    // data folder is entered, so that a relative path is seen from where the program started.
    if (options.sound)
        sound_select_choice(options.sound);
    std::string data = find_data_dir(options.data_dir);
    if (data.empty() || !enter_data_dir(data))
        return 1;
    no_flash = options.no_flash;
    if (options.capture) {
        options.capture = out.c_str();
        return capture_demo(options);
    }
    set_window_policy(options.keep_mode, options.unlimited);
    long long from_ms, to_ms;
    if ((status = learn_span(options, &from_ms, &to_ms)) != 0)
        return status;
    MusicPolicy music = {};
    music.mute = options.mute;
    music.from_ms = from_ms;
    music.to_ms = to_ms;
    music.loop = options.loop;
    split_processes(music);
    run_window(options, from_ms, to_ms);
}
