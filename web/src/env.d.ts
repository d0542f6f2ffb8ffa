// Build settings substituted by the page build.
declare const __SERVICE_URL__: string;
declare const __WEB_URL__: string;
declare const __APP_VERSION__: string;
