// The version the pages show (login footer, about tab).
export const APP_VERSION = '1.1.67'
