// The sample browser's sheet, mounted once in the main window.
export { SampleBrowser as SampleBrowserDrawer } from '../samples/SampleBrowser';
