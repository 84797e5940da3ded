// General shading helpers.
float luminance(vec3 c){return dot(c,vec3(0.2126,0.7152,0.0722));}
float fresnel_schlick(float f0,float c){float m=1.0-clamp(c,0.0,1.0);return f0+(1.0-f0)*m*m*m*m*m;}
