#pragma once
// Sound-card threads that wake every few milliseconds: on a machine whose
// cores are busy with games and compilers an ordinary thread waits its turn
// and the voice arrives late or in bursts, so they ask for more.
namespace korvan::platform {

enum class ThreadPriority {
  realtime,  // round-robin real-time scheduling at a low priority
  raised,    // ordinary scheduling with a lower nice value
  normal,    // neither was allowed
};

// The real-time priority asked for: low, so that the system's own audio and
// interrupt threads still come first.
inline constexpr int kAudioRealtimePriority = 5;
// The nice value asked for when real-time scheduling is not allowed.
inline constexpr int kAudioNice = -11;

// Raises the calling thread as far as the system allows: real time where
// the process's rights or RLIMIT_RTPRIO permit it (at a lower priority when
// the limit is lower), else a lower nice value within RLIMIT_NICE, else
// nothing. Threads a real-time thread starts later are ordinary.
ThreadPriority raise_this_thread();

// The same for an audio thread: a thread that stays at normal priority is
// logged once per process.
ThreadPriority raise_audio_thread();

}  // namespace korvan::platform
