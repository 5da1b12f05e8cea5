// PNG through the Windows Imaging Component, which every Windows has (libpng
// has no Windows build among the project's packages). Pixels travel as
// 32bppBGRA, WIC's non-premultiplied 8-bit format with alpha, and are
// swapped to RGBA here.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <utility>

#include "base/winerror.h"
#include "tray/png.h"

namespace tray {
namespace {

// Owns one COM reference.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com& operator=(Com&&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for as long as it lives. A thread that already
// joined another apartment keeps it (RPC_E_CHANGED_MODE): WIC's objects work
// from either kind.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

base::Error Failed(const char* what, HRESULT hr) {
  return base::WindowsError(what, static_cast<unsigned long>(hr));
}

base::Result<Com<IWICImagingFactory>> Factory() {
  Com<IWICImagingFactory> f;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(f.put()));
  if (FAILED(hr)) return base::Fail(Failed("the Windows Imaging Component is missing", hr));
  return f;
}

}  // namespace

base::Result<Raster> DecodePNG(std::span<const uint8_t> png) {
  ComScope com;
  if (!com.ok()) return base::Fail(Failed("cannot decode the icon picture", com.hr()));
  auto factory = Factory();
  if (!factory) return base::Fail(factory.error());
  auto fail = [](HRESULT hr) { return base::Fail(Failed("cannot decode the icon picture", hr)); };

  Com<IWICStream> stream;
  HRESULT hr = (*factory)->CreateStream(stream.put());
  if (SUCCEEDED(hr)) {
    hr =
        stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  }
  if (FAILED(hr)) return fail(hr);
  // The container is named, so that bytes of another format are refused
  // rather than decoded by whatever codec claims them.
  Com<IWICBitmapDecoder> decoder;
  hr = (*factory)->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put());
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  Com<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.put());
  Com<IWICFormatConverter> converter;
  if (SUCCEEDED(hr)) hr = (*factory)->CreateFormatConverter(converter.put());
  if (SUCCEEDED(hr)) {
    hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                               nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = converter->GetSize(&w, &h);
  if (FAILED(hr)) return fail(hr);

  Raster r{static_cast<int>(w), static_cast<int>(h), std::vector<RGBA>(static_cast<size_t>(w) * h)};
  const UINT stride = w * 4;
  hr = converter->CopyPixels(nullptr, stride, static_cast<UINT>(r.Pixels.size() * 4),
                             reinterpret_cast<BYTE*>(r.Pixels.data()));
  if (FAILED(hr)) return fail(hr);
  for (RGBA& p : r.Pixels) std::swap(p.R, p.B);
  return r;
}

base::Result<std::string> EncodePNG(const Raster& r) {
  auto fail = [](HRESULT hr) { return base::Fail(Failed("cannot encode the icon", hr)); };
  if (r.Width <= 0 || r.Height <= 0) return base::Failf("cannot encode the icon: it is empty");
  ComScope com;
  if (!com.ok()) return fail(com.hr());
  auto factory = Factory();
  if (!factory) return base::Fail(factory.error());

  Com<IStream> out;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, out.put());
  Com<IWICBitmapEncoder> encoder;
  if (SUCCEEDED(hr))
    hr = (*factory)->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(out.get(), WICBitmapEncoderNoCache);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> props;
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), props.put());
  if (SUCCEEDED(hr)) hr = frame->Initialize(props.get());
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(r.Width), static_cast<UINT>(r.Height));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return fail(hr);
  // The encoder may only offer a neighbour of the asked format; writing
  // BGRA bytes as that would scramble the picture.
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
    return fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);

  std::vector<RGBA> bgra = r.Pixels;
  for (RGBA& p : bgra) std::swap(p.R, p.B);
  const UINT stride = static_cast<UINT>(r.Width) * 4;
  hr = frame->WritePixels(static_cast<UINT>(r.Height), stride, static_cast<UINT>(bgra.size() * 4),
                          reinterpret_cast<BYTE*>(bgra.data()));
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  STATSTG st{};
  if (SUCCEEDED(hr)) hr = out->Stat(&st, STATFLAG_NONAME);
  LARGE_INTEGER zero{};
  if (SUCCEEDED(hr)) hr = out->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return fail(hr);
  std::string bytes(static_cast<size_t>(st.cbSize.QuadPart), '\0');
  ULONG got = 0;
  hr = out->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  if (FAILED(hr)) return fail(hr);
  bytes.resize(got);
  return bytes;
}

}  // namespace tray
