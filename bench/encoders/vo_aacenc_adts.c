/* Reads 16-bit mono 44100 Hz PCM on standard input and writes AAC-LC at
 * 128 kb/s as ADTS on standard output through the fixed-point encoder, so
 * bench/encoders/compare_aac_encoders.py can time and measure it beside FFmpeg's. */
#include <stdio.h>
#include <string.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

int main(void) {
  VO_AUDIO_CODECAPI codec;
  voGetAACEncAPI(&codec);
  VO_MEM_OPERATOR memory = {cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy, cmnMemCheck, cmnMemCompare, cmnMemMove};
  VO_CODEC_INIT_USERDATA user = {VO_IMF_USERMEMOPERATOR, &memory};
  VO_HANDLE handle = NULL;
  if (codec.Init(&handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE) return 1;
  AACENC_PARAM parameters = {44100, 128000, 1, 1};
  if (codec.SetParam(handle, VO_PID_AAC_ENCPARAM, &parameters) != VO_ERR_NONE) return 1;
  short frame[1024];
  unsigned char packet[8192];
  size_t got;
  while ((got = fread(frame, sizeof frame[0], 1024, stdin)) > 0) {
    memset(frame + got, 0, (1024 - got) * sizeof frame[0]);
    VO_CODECBUFFER input = {(VO_PBYTE)frame, sizeof frame, 0};
    codec.SetInputData(handle, &input);
    VO_CODECBUFFER output = {packet, sizeof packet, 0};
    VO_AUDIO_OUTPUTINFO info;
    while (codec.GetOutputData(handle, &output, &info) == VO_ERR_NONE) {
      fwrite(packet, 1, output.Length, stdout);
      output.Length = sizeof packet;
    }
  }
  codec.Uninit(handle);
  return 0;
}
