// Analysis panel timings in headless Chromium (reports, never fails):
// - spot diagram of 5 fields × 5 wavelengths × 331 rays (8,275 dots) per redraw (target 25 ms);
// - ray fan of 5 fields × 5 wavelengths × 101 samples per redraw (target 10 ms);
// - one hover move over the ray fan (target 2 ms);
// - the twelve geometric and derived panels redrawn after one refresh (target 60 ms).
// Each figure is the median of repeated runs (script and layout; painting is
// not included), with the fastest run beside it: on a shared machine the
// fastest is the better estimate of the uncontended cost.
import { onStaticPage } from './static_page.mjs';
import { reportTimings } from './report.mjs';

await onStaticPage('panels', async (page) => {
  const results = await page.evaluate(async () => {
    const k = window.kestrum;
    const NF = 5;
    const NW = 5;
    const wls = [0.45, 0.5, 0.55, 0.6, 0.65];
    const fields = [0, 5, 10, 15, 20];
    let seed = 1;
    const rnd = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
    const spot = {
      fields: fields.map((f) => ({
        field_angle: f,
        per_wavelength: wls.map((w) => {
          const x = []; const y = [];
          for (let i = 0; i < 331; i += 1) { const r = 0.02 * Math.sqrt(rnd()); const a = 2 * Math.PI * rnd(); x.push(r * Math.cos(a)); y.push(5 + r * Math.sin(a)); }
          return { x, y, rms_radius: 0.012, geometric_radius: 0.02, centroid_x: 0, centroid_y: 5, n_valid: 331, wavelength: w };
        }),
      })),
    };
    const p = Array.from({ length: 101 }, (_, i) => (2 * i) / 100 - 1);
    const rayFan = {
      fields: fields.map((f) => ({
        field_angle: f,
        per_wavelength: wls.map((w, j) => ({
          tan_pupil: p, tan_dy: p.map((u) => 0.01 * (u ** 3 - 0.5 * u) * (1 + j / 10)), tan_valid: p.map(() => true),
          sag_pupil: p, sag_dx: p.map((u) => 0.008 * u ** 3), sag_valid: p.map(() => true), wavelength: w,
        })),
      })),
    };
    const lam = Array.from({ length: 40 }, (_, i) => 0.4 + (i * 0.3) / 39);
    const caches = {
      _cachedParaxial: { efl: 50, bfl: 42.4, fno: 5, na: 0.1, total_length: 60, entrance_pupil_radius: 5, entrance_pupil_diam: 10 },
      _cachedSpot: spot,
      _cachedRayFan: rayFan,
      _cachedWavefront: fields.map(() => ({ strehl: 0.7, opd_rms: 0.08 })),
      _cachedChromatic: {
        focal_shift_wavelengths: lam, focal_shift_mm: lam.map((l) => (l - 0.55) ** 2 * 10), focus_f_mm: -0.03, focus_c_mm: 0.05,
        axial_color_mm: -0.08, secondary_spectrum_mm: 0.01, field_angles_deg: fields, lateral_color_um: fields.map((f) => f / 10),
      },
      _cachedSeidel: {
        si: 0.007, sii: -0.001, siii: -0.008, siv: 0.02, sv: -0.0016, cl: 0.0008, ct: 0.00008, lagrange_invariant: -1.7,
        per_surface: Array.from({ length: 10 }, (_, i) => ({ si: 0.01 * Math.sin(i), sii: 0.01 * Math.cos(i), siii: 0.003, siv: -0.002, sv: 0.004, label: `S${i + 1}` })),
      },
      _cachedDistortion: { field_angles_deg: Array.from({ length: 21 }, (_, i) => i), actual_heights_mm: [], ideal_heights_mm: [], distortion_pct: Array.from({ length: 21 }, (_, i) => -0.002 * i * i), efl_mm: 50 },
      _cachedVignetting: { field_angles_deg: Array.from({ length: 21 }, (_, i) => i), transmission: Array.from({ length: 21 }, (_, i) => 1 - 0.015 * i), n_rays_ref: 200 },
    };
    for (const [name, v] of Object.entries(caches)) k[name] = v;

    const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const fastest = {};
    const host = (w, h) => {
      const el = document.createElement('div');
      Object.assign(el.style, { position: 'fixed', left: '10px', top: '10px', width: `${w}px`, height: `${h}px`, padding: '4px', overflow: 'hidden', zIndex: 5000 });
      document.body.appendChild(el);
      return el;
    };
    const time = (fn, runs = 25, name = null) => {
      const out = [];
      for (let i = 0; i < runs; i += 1) {
        const t0 = performance.now();
        fn();
        document.body.getBoundingClientRect();
        out.push(performance.now() - t0);
      }
      if (name) fastest[name] = Math.min(...out);
      return median(out);
    };
    const r = {};
    const spotEl = host(900, 320);
    r.spot_diagram_ms = time(() => k.renderSpotDiagram(spotEl, spot), 25, 'spot_diagram_ms');
    r.spot_dots = [...spotEl.querySelectorAll('[data-wl-dots]')].reduce((a, p) => a + (p.getAttribute('d').match(/M/g) ?? []).length, 0);
    spotEl.remove();
    const fanEl = host(700, 700);
    r.ray_fan_ms = time(() => k.renderRayFan(fanEl, rayFan), 25, 'ray_fan_ms');
    const hit = fanEl.querySelector('[data-hit="0"]').getBoundingClientRect();
    const svg = fanEl.querySelector('svg');
    const moves = [];
    for (let i = 0; i < 50; i += 1) {
      const ev = new MouseEvent('mousemove', { bubbles: true, clientX: hit.left + (hit.width * (i + 0.5)) / 50, clientY: hit.top + hit.height / 2 });
      const target = fanEl.querySelector('[data-hit="0"]');
      const t0 = performance.now();
      target.dispatchEvent(ev);
      fanEl.getBoundingClientRect();
      moves.push(performance.now() - t0);
    }
    r.hover_move_ms = median(moves);
    fastest.hover_move_ms = Math.min(...moves);
    r.hover_shown = svg.querySelector('[data-role="hover"]').style.display !== 'none';
    fanEl.remove();

    const modes = ['spot-diagram', 'spot-grid', 'ray-fan', 'chromatic', 'seidel', 'distortion', 'vignetting',
      'rel-illumination', 'encircled-energy', 'summary', 'system-properties', 'depth-of-focus'];
    const els = modes.map((mode, i) => {
      const el = host(480, 360);
      el.style.left = `${10 + (i % 4) * 20}px`;
      return [el, mode];
    });
    r.all_panels_ms = time(() => { for (const [el, mode] of els) k.renderAnalysisInEl(el, mode); }, 15, 'all_panels_ms');
    r.slowest = els.map(([el, mode]) => [mode, time(() => k.renderAnalysisInEl(el, mode), 9)])
      .sort((a, b) => b[1] - a[1]).slice(0, 4).map(([m, t]) => `${m} ${t.toFixed(1)}`).join(', ');
    for (const [el] of els) el.remove();
    r.fastest = fastest;
    return r;
  });
  reportTimings('panels', results, { spot_diagram_ms: 25, ray_fan_ms: 10, hover_move_ms: 2, all_panels_ms: 60 });
});
