// The sample designs beyond the two the application shell carries itself
// (cooke-triplet, hubble). All lengths in millimetres, wavelengths in nm.
// Each builder returns a fresh design { surfaces, state } every call.
import { PRESETS } from '../app/presets.js';
import { UV_PROJECTION_ROWS } from './uv_projection.js';

const S = (radius, thick, glass, sd, extra = {}) => ({ type: 'Standard', radius, thick, glass, sd, detail: '', ...extra });
const C = (radius, thick, glass, sd, k, extra = {}) => ({ ...S(radius, thick, glass, sd, extra), type: 'Conic', k, asphereCoeffs: [] });
const OBJECT = () => ({ ...S(Infinity, Infinity, '', 0.0, { isObj: true }), detail: 'Collimated' });
const STO = { isSto: true };
const IMG = (sd, radius = Infinity, glass = '') => S(radius, 0.0, glass, sd, { isImg: true });
const I = Infinity;
const FDC = [486.1, 587.6, 656.3];
const FDC5 = [486.13, 587.56, 656.27];

export const SAMPLE_DESIGNS = {
  // The five classic camera and telescope forms below are the same
  // prescriptions as the headless demo export's.
  tessar: () => ({
    surfaces: [OBJECT(),
      S(1.3329, 0.2791, 'N-SK15', 0.75), S(-9.9754, 0.2054, '', 0.7), S(-2.0917, 0.09, 'F2', 0.55),
      S(1.2123, 0.0709, '', 0.52), S(I, 0.1534, '', 0.48, STO), S(-7.5205, 0.09, 'K10', 0.5),
      S(1.301, 0.3389, 'N-SK15', 0.55), S(-1.5218, 3.4025, '', 0.65), IMG(2.0)],
    state: { wavelengths: [...FDC5], primaryWavelength: 1, fields: [0, 10, 20.5], apertureType: 'f/#', apertureValue: 4.5 },
  }),
  'double-gauss': () => ({
    surfaces: [OBJECT(),
      S(56.20238, 8.75, 'N-SSK2', 15.0), S(152.2858, 0.5, '', 14.0), S(37.68262, 12.5, 'N-SK2', 13.0),
      S(I, 3.8, 'F5', 12.0), S(24.2313, 16.36944, '', 11.0), S(I, 13.74796, '', 10.0, STO),
      S(-28.37731, 3.8, 'F5', 11.0), S(I, 11.0, 'N-SK16', 12.0), S(-37.92546, 0.5, '', 13.0),
      S(177.41176, 7.0, 'N-SK16', 14.0), S(-79.41143, 61.48754, '', 14.0), IMG(30.0)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 10, 14], apertureType: 'f/#', apertureValue: 5.0 },
  }),
  // Petzval projection form at f/1.4, f = 50.7 mm: an air-spaced front
  // achromat, the stop, a positive doublet group; its field curves as the
  // form's does, the axis sharp. Each lens is as wide as its beam.
  petzval: () => ({
    surfaces: [OBJECT(),
      S(39.6419, 11.0, 'N-LAK12', 20.7), S(-68.9173, 1.6929, '', 20.7), S(-51.8305, 2.1228, 'SF4', 19.3),
      S(110.4818, 2.54, '', 19.3), S(I, 24.9483, '', 18.24, STO), S(34.3105, 8.5449, 'N-LAK12', 15.7),
      S(-56.5539, 5.6271, '', 15.7), S(-27.6467, 2.1812, 'LF5', 11.5), S(-170.1492, 17.0216, '', 11.5), IMG(6.7)],
    state: { wavelengths: [...FDC5], primaryWavelength: 1, fields: [0, 3.5, 7.0], apertureType: 'f/#', apertureValue: 1.4 },
  }),
  'triplet-telescope': () => ({
    surfaces: [OBJECT(),
      S(50.098, 4.5, 'N-BK7', 20.0, STO), S(-983.42, 0.1, '', 20.0), S(56.671, 4.5, 'N-BK7', 19.0),
      S(-171.15, 5.571, '', 18.0), S(-97.339, 3.5, 'SF1', 17.0), S(81.454, 75.132, '', 17.0), IMG(2.5)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 0.7, 1.0], apertureType: 'f/#', apertureValue: 2.8 },
  }),
  heliar: () => ({
    surfaces: [OBJECT(),
      S(4.2103, 0.9004, 'N-SK16', 1.6), S(-3.6208, 0.2999, 'E-LLF6', 1.5), S(29.1869, 0.7587, '', 1.3),
      S(-3.1715, 0.2, 'E-LLF6', 1.0), S(3.2083, 0.1264, '', 0.9), S(I, 0.2629, '', 0.8, STO),
      S(43.071, 0.25, 'E-LLF6', 0.9), S(2.4494, 0.8308, 'N-SK16', 1.0), S(-3.2576, 8.5066, '', 1.2), IMG(2.0)],
    state: { wavelengths: [...FDC5], primaryWavelength: 1, fields: [0, 7.0, 10.0], apertureType: 'f/#', apertureValue: 5.0 },
  }),

  // Erfle's wide-field eyepiece form (H. Erfle, 1921: cemented doublet,
  // biconvex singlet, cemented doublet), traced in reverse from a 4 mm eye
  // pupil at 18 mm eye relief; f = 23.2 mm, our own layout of that form.
  'erfle-eyepiece': () => ({
    surfaces: [OBJECT(),
      S(I, 18.0, '', 2.0, STO), S(200.0, 2.0, 'N-F2', 11.0), S(28.0, 9.0, 'L-BSL7', 11.0), S(-33.0, 0.5, '', 11.0),
      S(60.0, 7.0, 'N-BAK2', 12.0), S(-60.0, 0.5, '', 12.0), S(30.0, 9.0, 'L-BSL7', 11.0), S(-28.0, 2.0, 'N-F2', 11.0),
      S(200.0, 12.413, '', 11.0), IMG(9.0)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 14, 20], apertureType: 'EPD', apertureValue: 4.0 },
  }),
  // Cemented achromat of the Fraunhofer crown-in-front form (barium crown
  // and dense flint), f = 79.6 mm, bent for spherical aberration and colour
  // on the axis.
  'cemented-achromat': () => ({
    surfaces: [OBJECT(),
      S(75.9723, 6.0, 'N-BAK1', 6.64, STO), S(-24.183, 2.5, 'SF2', 7.4), S(-77.6846, 76.7943, '', 7.4), IMG(7.6)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 3.5, 5.0], apertureType: 'f/#', apertureValue: 6.0 },
  }),
  // Telephoto of the positive-front / negative-rear form (Barlow's
  // principle): a positive front pair, the stop, a strongly negative cemented
  // doublet and a weak positive flint lens that balances the lateral colour;
  // f = 103.9 mm, telephoto ratio 0.87.
  telephoto: () => ({
    surfaces: [OBJECT(),
      S(30.3419, 5.0, 'N-BK7', 13.4), S(-135.6586, 1.0, '', 13.4), S(629.521, 8.0, 'N-BASF2', 12.1), S(84.993, 1.0, '', 9.28, STO),
      S(18.0419, 5.0508, 'N-ZK7', 9.9), S(-56.5209, 6.1962, 'N-LAF33', 9.9), S(15.8533, 4.5, '', 9.9), S(-300.0, 8.0, 'SF1', 10.2),
      S(-90.0, 51.8383, '', 10.2), IMG(19.8)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 7, 10], apertureType: 'f/#', apertureValue: 5.6 },
  }),
  // Air-spaced Fraunhofer objective (crown biconvex, flint meniscus),
  // f = 578 mm at f/8: spherical aberration and coma corrected at d, the F
  // and C foci behind it by the secondary spectrum.
  'telescope-doublet': () => ({
    surfaces: [OBJECT(),
      S(350.2153, 8.0, 'N-BK7', 36.15, STO), S(-244.7638, 0.5, '', 37.3), S(-244.352, 5.0, 'SF2', 37.1), S(-816.347, 571.1686, '', 37.1),
      IMG(10.7)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 0.7, 1.0], apertureType: 'f/#', apertureValue: 8.0 },
  }),
  // Germanium–ZnSe–germanium triplet for the 10.6 µm band (the common
  // thermal-imaging form: positive meniscus, weak negative, positive meniscus).
  'ir-triplet': () => ({
    surfaces: [OBJECT(),
      S(86.485, 8.0, 'Germanium', 13.95, STO), S(117.2387, 11.3641, '', 14.7), S(-170.3679, 5.0, 'ZnSe', 13.0), S(-320.413, 40.0, '', 13.0),
      S(56.5573, 6.0, 'Germanium', 11.6), S(83.4705, 24.4276, '', 11.6), IMG(4.3)],
    state: { wavelengths: [10600], primaryWavelength: 0, fields: [0, 2.8, 4.0], apertureType: 'f/#', apertureValue: 2.0 },
  }),
  // Navarro, Santamaría and Bescós, "Accommodation-dependent model of the
  // human eye with aspherics", JOSA A 2 (1985) 1273, relaxed eye. The image
  // surface is the retina, in vitreous (n' 1.336): the equivalent focal
  // length 1/P is about 16.6 mm, the image-side distance about 22 mm.
  'navarro-eye': () => ({
    surfaces: [OBJECT(),
      C(7.72, 0.55, 'Cornea', 5.5, -0.26), C(6.50, 3.05, 'AqueousHumor', 5.2, 0.0),
      S(I, 0.0, 'AqueousHumor', 1.7, STO), C(10.2, 4.0, 'CrystallineLens', 4.5, -3.1316),
      C(-6.0, 16.40398, 'VitreousHumor', 4.5, -1.0), IMG(10.0, -12.0, 'VitreousHumor')],
    state: { wavelengths: [543], primaryWavelength: 0, fields: [0, 15, 30], apertureType: 'EPD', apertureValue: 3.4 },
  }),
  // Infinity-corrected high-power dry objective of the Amici–Lister form
  // (achromatising doublets, two aplanatic menisci and a near-hemispherical
  // front lens), traced from the tube side; f = 4.0 mm (60× with a 240 mm
  // tube lens), NA 0.55.
  'objective-60x': () => ({
    surfaces: [OBJECT(),
      S(19.9175, 2.2, 'N-FK51', 2.63), S(-11.5891, 1.0, 'J-LLF2', 2.53), S(38.382, 0.5, '', 2.47),
      S(18.847, 1.8, 'N-CAF2', 2.45), S(-200.1212, 1.0, '', 2.35, STO), S(25.6266, 0.9, 'SF5', 2.28),
      S(6.0055, 2.4, 'N-CAF2', 2.2), S(-43.6714, 0.3, '', 2.16), S(19.1199, 0.9, 'N-KZFS4', 2.14),
      S(3.4691, 2.4, 'N-FK51', 2.04), S(-14.4916, 0.3, '', 2.01), S(5.2497, 2.0, 'N-SK11', 1.93),
      S(5.2961, 0.2, '', 1.55), S(3.3239, 1.8, 'N-SK11', 1.51), S(5.5291, 0.2, '', 1.09),
      S(1.418, 1.6, 'J-LLF2', 0.95), S(12.5804, 0.3015, '', 0.33), IMG(0.1)],
    state: { wavelengths: [...FDC], primaryWavelength: 1, fields: [0, 0.7, 1.0], apertureType: 'f/#', apertureValue: 0.9 },
  }),
  // All-silica 4× reduction projection lens for 248 nm lithography, object
  // side telecentric (the bulge–waist form of DUV steppers).
  'uv-projection': () => ({
    surfaces: [
      { ...S(Infinity, 110.85884, '', 0.0, { isObj: true }), detail: '' },
      ...UV_PROJECTION_ROWS.map(([radius, thick, sd], i) =>
        S(radius, thick, i % 2 === 0 ? 'SiO2_248nm' : '', sd, i === 19 ? STO : {})),
      IMG(12.6)],
    state: {
      wavelengths: [248], primaryWavelength: 0, fields: [0, 32, 48], apertureType: 'EPD', apertureValue: 220.0,
      fieldType: 'object_height', objectNA: 0.133,
    },
  }),
};

// Adds the samples to the application's preset table (keeping its own).
export function installSampleDesigns() {
  for (const [key, make] of Object.entries(SAMPLE_DESIGNS)) {
    if (typeof PRESETS[key] !== 'function') PRESETS[key] = make;
  }
}
