#include "native_media/tools.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "render_runtime/runtime_resources.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

// Every demuxer of FFmpeg 5.1 (the build the tests run) that reads one file
// and nothing else. Left out are those that open other files, URLs or
// devices on the source's word: playlists and manifests (hls, dash, concat,
// imf, webm_dash_manifest), image sequences (image2), sessions (sdp, rtp,
// rtsp, sap), sidecar readers (vobsub opens the .sub beside an .idx, mlv its
// .M00 to .M99 parts) and capture devices (lavfi among them: its movie
// filter reads any file). A name absent from an FFmpeg build is harmless, a
// demuxer added by a newer build stays refused until it is reviewed here.
const char* const kSourceFormatWhitelist =
    "3dostr,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,alias_pix,alp,amr,amrnb,"
    "amrwb,anm,apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,argo_brp,argo_cvg,asf,asf_o,ass,ast,au,av1,avi,"
    "avr,avs,avs2,avs3,bethsoftvid,bfi,bfstm,bin,bink,binka,bit,bitpacked,bmp_pipe,bmv,boa,brender_pix,brstm,"
    "c93,caf,cavsvideo,cdg,cdxl,cine,codec2,codec2raw,cri_pipe,data,daud,dcstr,dds_pipe,derf,dfa,dfpwm,dhav,"
    "dirac,dnxhd,dpx_pipe,dsf,dsicin,dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,ea,ea_cdata,eac3,epaf,exr_pipe,f32be,"
    "f32le,f64be,f64le,ffmetadata,film_cpk,filmstrip,fits,flac,flic,flv,frm,fsb,fwse,g722,g723_1,g726,g726le,"
    "g729,gdv,gem_pipe,genh,gif,gif_pipe,gsm,gxf,h261,h263,h264,hca,hcom,hevc,hnm,ico,idcin,idf,iff,ifv,ilbc,"
    "image2pipe,ingenient,ipmovie,ipu,ircam,iss,iv8,ivf,ivr,j2k_pipe,jacosub,jpeg_pipe,jpegls_pipe,"
    "jpegxl_pipe,jv,kux,kvag,libgme,libopenmpt,live_flv,lmlm4,loas,lrc,luodat,lvf,lxf,m4v,matroska,webm,mca,"
    "mcc,mgsts,microdvd,mjpeg,mjpeg_2000,mlp,mm,mmf,mods,moflex,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpc,mpc8,mpeg,"
    "mpegts,mpegtsraw,mpegvideo,mpjpeg,mpl2,mpsub,msf,msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,mvi,mxf,mxg,nc,"
    "nistsphere,nsp,nsv,nut,nuv,obu,ogg,oma,paf,pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,"
    "pgx_pipe,phm_pipe,photocd_pipe,pictor_pipe,pjs,pmp,png_pipe,pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,"
    "qdraw_pipe,qoi_pipe,r3d,rawvideo,realtext,redspark,rl2,rm,roq,rpl,rsd,rso,s16be,s16le,s24be,s24le,s32be,"
    "s32le,s337m,s8,sami,sbc,sbg,scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,siff,simbiosis_imx,sln,smjpeg,smk,"
    "smush,sol,sox,spdif,srt,stl,subviewer,subviewer1,sunrast_pipe,sup,svag,svg_pipe,svs,swf,tak,tedcaptions,"
    "thp,tiertexseq,tiff_pipe,tmv,truehd,tta,tty,txd,ty,u16be,u16le,u24be,u24le,u32be,u32le,u8,v210,v210x,"
    "vag,vbn_pipe,vc1,vc1test,vidc,vividas,vivo,vmd,voc,vpk,vplayer,vqf,w64,wav,wc3movie,webp_pipe,webvtt,"
    "wsaud,wsd,wsvqa,wtv,wv,wve,xa,xbin,xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,xwma,yop,yuv4mpegpipe";

fs::path ffprobe_beside(const fs::path& ffmpeg) {
  return ffmpeg.parent_path() / (ffmpeg.extension() == ".exe" ? "ffprobe.exe" : "ffprobe");
}

namespace {

std::optional<fs::path> find_on_path(std::string_view path_list, const char* name) {
  for (std::size_t at = 0; at <= path_list.size();) {
    std::size_t end = path_list.find(':', at);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(fs::status(candidate, ec)) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaTools> system_media_tools(std::string_view path_list) {
  auto ffmpeg = find_on_path(path_list, "ffmpeg");
  auto ffprobe = find_on_path(path_list, "ffprobe");
  if (!ffmpeg || !ffprobe) return std::nullopt;
  return MediaTools{std::move(*ffmpeg), std::move(*ffprobe)};
}

Expected<MediaTools, std::string> locate_media_tools(const fw::App& app) {
  auto ffmpeg = render_runtime::render_runtime_ffmpeg(app);
  if (ffmpeg) return MediaTools{*ffmpeg, ffprobe_beside(*ffmpeg)};
  // The search list execvp uses when PATH is not set.
  const char* path = std::getenv("PATH");
  if (auto system = system_media_tools(path ? path : "/bin:/usr/bin")) return std::move(*system);
  return make_unexpected(ffmpeg.error());
}

std::vector<std::string> source_format_args() { return {"-format_whitelist", kSourceFormatWhitelist}; }

std::string without_source_whitelist(std::string_view text) {
  const std::string quoted = std::string(" '") + kSourceFormatWhitelist + "'";
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(quoted, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    at = hit + quoted.size();
  }
}

}  // namespace nuvra::native_media
