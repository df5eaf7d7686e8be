// The voice pieces meet here: the recorder and vault activation hand recordings to the transcription
// queue through interfaces of their own, and a model download or a settings write wakes a parked
// transcription. Registered once at start-up, after the Transcriber.
#pragma once

namespace tovel {
class AppHandle;
}

namespace tovel::app {

void wire_voice(AppHandle& app);

}  // namespace tovel::app
