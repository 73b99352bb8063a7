// Diffraction panel timings in headless Chromium (reports, never fails):
// - wavefront panel redraw with a full 64 × 64 OPD map (4096 cells) and its
//   eleven Zernike bars (target 30 ms);
// - PSF image of 64 × 64 pixels, all lit (target 30 ms);
// - MTF-at-frequency redraw per slider step (target 8 ms: a drag at 60 frames/s);
// - MTF chart update in place, without animation (target 20 ms).
// Each figure is the median of repeated runs (script and layout; painting is
// not included), with the fastest run beside it: on a shared machine the
// fastest is the better estimate of the uncontended cost.
import { onStaticPage } from './static_page.mjs';
import { reportTimings } from './report.mjs';

await onStaticPage('diffraction', async (page) => {
  const results = await page.evaluate(async () => {
    const k = window.kestrum;
    const N = 64;
    const c = 1 / (0.00055 * 5);
    const freqs = Array.from({ length: N + 1 }, (_, i) => (i * c) / N);
    const dl = freqs.map((f) => { const x = f / c; return x >= 1 ? 0 : (2 / Math.PI) * (Math.acos(x) - x * Math.sqrt(1 - x * x)); });
    const answer = (field) => {
      const opd = [];
      const psf = [];
      for (let r = 0; r < N; r += 1) {
        for (let q = 0; q < N; q += 1) {
          const u = (2 * q) / (N - 1) - 1;
          const v = (2 * r) / (N - 1) - 1;
          const p2 = u * u + v * v;
          opd.push(0.2 * (2 * p2 - 1) + 0.1 * (6 * p2 * p2 - 6 * p2 + 1) + 0.01 * field * v);
          const d2 = (q - 32) ** 2 + (r - 32) ** 2;
          psf.push(Math.exp(-d2 / 18) + 1e-7);
        }
      }
      return {
        opd_grid: opd, x_norm: [], y_norm: [], grid_size: N, opd_rms: 0.183, opd_pv: 0.642, strehl: 0.266, wavelength: 0.55,
        zernike_coefficients: [0.01, 0.002, -0.001, -0.16, 0.003, 0.01, 0.02, -0.004, 0.001, 0.002, 0.09],
        zernike_names: [], sag_mtf: dl.map((d) => d * 0.8), tan_mtf: dl.map((d) => d * (0.8 - field / 100)), dl_mtf: dl,
        freq_cycles_mm: freqs, cutoff: c, psf, psf_size: N,
      };
    };
    k._cachedParaxial = { efl: 50, bfl: 42.4, fno: 5, na: 0.1, total_length: 60, entrance_pupil_radius: 5, entrance_pupil_diam: 10 };
    k._cachedWavefront = [0, 14, 20].map(answer);

    const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const fastest = {};
    const host = (w, h) => {
      const el = document.createElement('div');
      Object.assign(el.style, { position: 'fixed', left: '10px', top: '10px', width: `${w}px`, height: `${h}px`, overflow: 'hidden', zIndex: 5000 });
      document.body.appendChild(el);
      return el;
    };
    const time = (name, fn, runs = 25) => {
      const out = [];
      for (let i = 0; i < runs; i += 1) {
        const t0 = performance.now();
        fn(i);
        document.body.getBoundingClientRect();
        out.push(performance.now() - t0);
      }
      fastest[name] = Math.min(...out);
      return median(out);
    };
    const r = {};
    const wfEl = host(600, 480);
    r.wavefront_ms = time('wavefront_ms', () => k.renderWavefrontInEl(wfEl));
    r.wavefront_cells = Number(wfEl.querySelector('[data-role="opd-cells"]').getAttribute('data-lit'));
    wfEl.remove();

    const psfEl = host(400, 420);
    r.psf_image_ms = time('psf_image_ms', () => k.renderPsf(psfEl, k._cachedWavefront[0], 0));
    r.psf_pixels = Number(psfEl.querySelector('[data-role="psf-pixels"]').getAttribute('data-lit'));
    psfEl.remove();

    const freqEl = host(480, 360);
    k.renderMtfAtFrequencyInEl(freqEl);
    const slider = freqEl.querySelector('[data-role="freq-slider"]');
    r.mtf_at_freq_step_ms = time('mtf_at_freq_step_ms', (i) => {
      slider.value = String(20 + (i * 7) % 300);
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }, 60);
    freqEl.remove();

    const mtfEl = host(520, 360);
    k.renderMtfInEl(mtfEl);
    r.mtf_chart_update_ms = time('mtf_chart_update_ms', () => k.renderMtfInEl(mtfEl));
    mtfEl.remove();
    r.fastest = fastest;
    return r;
  });
  reportTimings('diffraction', results, { wavefront_ms: 30, psf_image_ms: 30, mtf_at_freq_step_ms: 8, mtf_chart_update_ms: 20 });
});
