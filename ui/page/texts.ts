// The fixed texts of the page: its title and the titles of its error screens.

export const pageTitle = "Tovik";
export const errorTitlePrefix = "💥 ";
export const unhandledRejectionTitle = "💥 Unhandled Promise Rejection";
export const importErrorTitle = "💥 Import Error";
export const renderErrorTitle = "💥 Render Error";
